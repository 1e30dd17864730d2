#include "host/posix/known_way.h"

#include <utility>
#include <vector>

namespace host::posix {
namespace {

// What a walk learned of the way to a directory, its descriptor and its steering aside.
void copy_learned(const Way& from, Way& to) {
  to.readable = from.readable;
  to.closed = from.closed;
  to.device = from.device;
  to.place = from.place;
  to.trail = from.trail;
  to.links = from.links;
}

}  // namespace

bool KnownWay::lend(const std::string& leading, Way& way) const {
  // Those who chose the names to come must be seen to pass the way again.
  if (!directory_.valid() || leading != leading_ || !chosen_by_run_only(kept_.steering) ||
      !chosen_by_run_only(way.steering)) {
    return false;
  }
  way.directory = directory_;
  copy_learned(kept_, way);
  return true;
}

void KnownWay::keep(const std::string& leading, const Way& way) {
  if (!chosen_by_run_only(way.steering)) return;
  // The directory kept before is left open like one passed: nothing locks it (give lets go of
  // a directory before it is locked).
  if (directory_.valid() && directory_.get() != way.directory.get()) leave(std::move(directory_));
  directory_ = way.directory;
  leading_ = directory_.valid() ? leading : std::string();
  copy_learned(way, kept_);
  kept_.steering = way.steering;
}

void KnownWay::give(const Way& way) {
  directory_.reset();
  leading_.clear();
  std::erase_if(passed_,
                [&](const WayDirectory& passed) { return passed.get() == way.directory.get(); });
}

void KnownWay::leave(WayDirectory passed) {
  // Enough for the walks of a run (the settings file's, the target's, their links'), few
  // beside the descriptors a process may hold.
  constexpr std::size_t kPassedLeft = 32;
  if (passed_.empty()) passed_.reserve(kPassedLeft / 4);
  if (passed_.size() < kPassedLeft) passed_.push_back(std::move(passed));
}

}  // namespace host::posix
