#pragma once
// The name under /proc of an open descriptor of this process: a path that opens, looks at or
// asks about the very file open on it, even one opened as a path only.

#include <string>

namespace host::posix {

inline std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace host::posix
