#pragma once
// System calls as the Linux host makes them: repeated when a signal interrupted them (the
// caller's own waits decide when a break request ends a wait), fsync among them, and when the
// process's descriptors were used up while some were kept open only to spare work.

#include <unistd.h>

#include <cerrno>

namespace host::posix {

// Whether a call that failed with `error` is to be made again: after a signal, and once the
// descriptors kept only to spare work were given back (spare_descriptors.h).
bool to_make_again(int error);

// `call` returns a negative value with errno set on failure.
template <class Call>
auto again(Call call) {
  auto result = call();
  while (result < 0 && to_make_again(errno)) result = call();
  return result;
}

// fsync, made again after a signal: the file or directory on `fd` is on the disk when it
// returns true. A file system that cannot fsync (EINVAL) has nothing to flush: true there too.
// False with errno set on failure.
inline bool fsync_unless_unsupported(int fd) {
  return again([&] { return ::fsync(fd); }) == 0 || errno == EINVAL;
}

}  // namespace host::posix
