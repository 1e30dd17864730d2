#include "host/posix/known_way.h"

#include <fcntl.h>

#include <utility>

#include "host/posix/retry.h"

namespace host::posix {
namespace {

// A second descriptor of the same opened directory.
Descriptor copy_of(const Descriptor& directory) {
  return Descriptor(again([&] { return ::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0); }));
}

}  // namespace

bool KnownWay::lend(const std::string& leading, Way& way) const {
  // Those who chose the names to come must be seen to pass the way again.
  if (!directory_.valid() || leading != leading_ || !chosen_by_run_only(kept_.steering) ||
      !chosen_by_run_only(way.steering)) {
    return false;
  }
  Descriptor lent = copy_of(directory_);
  if (!lent.valid()) return false;
  way.directory = std::move(lent);
  way.readable = kept_.readable;
  way.closed = kept_.closed;
  way.device = kept_.device;
  way.place = kept_.place;
  way.trail = kept_.trail;
  way.links = kept_.links;
  return true;
}

void KnownWay::keep(const std::string& leading, const Way& way) {
  if (!chosen_by_run_only(way.steering)) return;
  directory_ = copy_of(way.directory);
  leading_ = directory_.valid() ? leading : std::string();
  kept_.readable = way.readable;
  kept_.closed = way.closed;
  kept_.device = way.device;
  kept_.place = way.place;
  kept_.trail = way.trail;
  kept_.steering = way.steering;
  kept_.links = way.links;
}

void KnownWay::give(const Way&) {
  directory_.reset();
  leading_.clear();
}

void KnownWay::leave(Descriptor passed) {
  constexpr std::size_t kPassedLeft = 8;
  if (passed_.size() < kPassedLeft) passed_.push_back(std::move(passed));
}

}  // namespace host::posix
