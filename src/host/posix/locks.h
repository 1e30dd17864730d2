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

// Takes a shared lock on a regular file just opened for reading, waiting a while for a commit
// on it to end; the lock goes with the descriptor. A file that cannot be locked in that time is
// read without. False when a break request cut the wait short.
bool hold_for_reading(int fd);

}  // namespace host::posix
