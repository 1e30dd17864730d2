/*
 * Holds two process-wide lists: directories left open and callbacks that close descriptors kept
 * elsewhere. A failed opening hands its errno to to_make_again, which on exhaustion empties the
 * first list, calls the second, and grants a retry only if something closed. Neither list is
 * locked here.
 */
#include "host/posix/spare_descriptors.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "host/posix/retry.h"
#include "host/posix/way.h"

namespace host::posix {
namespace {

std::vector<WayDirectory>& kept() {
  static std::vector<WayDirectory> directories;
  return directories;
}

std::vector<bool (*)()>& keepers() {
  static std::vector<bool (*)()> added;
  return added;
}

}  // namespace

void keep_spare_by(bool (*let_go)()) {
  if (std::find(keepers().begin(), keepers().end(), let_go) == keepers().end()) {
    keepers().push_back(let_go);
  }
}

void keep_spare(WayDirectory passed) {
  // Enough for the walks of a run (the settings file's, the target's, their links'), few
  // beside the descriptors a process may hold.
  constexpr std::size_t kKeptAtMost = 32;
  if (kept().size() < kKeptAtMost) kept().push_back(std::move(passed));
}

void forget_spare(int fd) {
  std::erase_if(kept(), [&](const WayDirectory& passed) { return passed.get() == fd; });
}

bool give_back_spare_descriptors() {
  bool closed = false;
  // Must be read before clear() empties the list.
  for (const WayDirectory& passed : kept()) closed = closed || (passed.valid() && !passed.shared());
  kept().clear();
  // let_go() stands first because || would otherwise skip the remaining keepers after one success.
  for (bool (*let_go)() : keepers()) closed = let_go() || closed;
  return closed;
}

// With nothing left to close, EMFILE yields false, which ends the retrying.
bool to_make_again(int error) {
  return error == EINTR || ((error == EMFILE || error == ENFILE) && give_back_spare_descriptors());
}

}  // namespace host::posix
