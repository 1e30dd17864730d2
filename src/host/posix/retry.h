#pragma once
// Repeats a system call that a signal interrupted; the caller's own waits decide when a break
// request ends a wait.

#include <cerrno>

namespace host::posix {

// `call` returns a negative value with errno set on failure.
template <class Call>
auto again(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace host::posix
