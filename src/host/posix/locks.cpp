/*
 * Polls flock without blocking, so that a break request or the deadline can end the wait.
 */
#include "host/posix/locks.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include "host/posix/signals.h"

namespace host::posix {
namespace {

constexpr std::chrono::seconds kLockWait{10};
constexpr int kLockLookMs = 1;

}  // namespace

LockWait wait_for_lock(int fd, int operation) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return LockWait::held;
    if (errno == EINTR) continue;
    // Errors other than contention end the wait at once, as unsupported.
    if (errno != EWOULDBLOCK) return LockWait::unsupported;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Set again because the clock call may have changed errno.
      errno = EWOULDBLOCK;
      return LockWait::busy;
    }
    if (Signals::wait_for(-1, 0, kLockLookMs) == WaitEnd::cut_short) return LockWait::cut_short;
  }
}

bool hold_for_reading(int fd) {
  // Busy and unsupported also give true, without a lock held.
  return wait_for_lock(fd, LOCK_SH) != LockWait::cut_short;
}

}  // namespace host::posix
