#pragma once
// Waiting for another run's advisory lock (flock) on a file or directory: runs hold one for
// the few milliseconds of a rewrite, or longer while paused.

namespace host::posix {

enum class LockWait {
  held,         // the lock is taken
  unsupported,  // the file system keeps no such locks
  busy,         // another process held it for the whole wait (errno EWOULDBLOCK)
  cut_short,    // a break request is pending or arrived: the run ends at its next step
};

// Takes the lock `operation` (LOCK_SH or LOCK_EX) on `fd`, looking again every millisecond
// while another process holds it, for ten seconds at most.
LockWait wait_for_lock(int fd, int operation);

}  // namespace host::posix
