#pragma once
// System calls as the Linux host makes them: repeated when a signal interrupted them (the
// caller's own waits decide when a break request ends a wait), and the flush of a file.

#include <unistd.h>

#include <cerrno>

namespace host::posix {

// `call` returns a negative value with errno set on failure.
template <class Call>
auto again(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// Flushes a file or directory to the disk; a file system that cannot flush one has nothing to
// flush. False with errno set on failure.
inline bool flush(int fd) {
  return again([&] { return ::fsync(fd); }) == 0 || errno == EINVAL;
}

}  // namespace host::posix
