#include "host/posix/raw_terminals.h"

#include <unistd.h>

#include <cerrno>

#include "host/posix/errors.h"

namespace host::posix {

Fault RawTerminals::set_raw(int fd) {
  if (::isatty(fd) != 1) return {};
  termios modes;
  if (::tcgetattr(fd, &modes) != 0) return fault_from_errno(errno, true);
  const termios saved = modes;
  ::cfmakeraw(&modes);
  if (::tcsetattr(fd, TCSANOW, &modes) != 0) return fault_from_errno(errno, true);
  saved_.push_back({fd, saved});
  return {};
}

void RawTerminals::restore(int fd) {
  for (auto it = saved_.begin(); it != saved_.end(); ++it) {
    if (it->fd != fd) continue;
    ::tcsetattr(fd, TCSANOW, &it->modes);
    saved_.erase(it);
    return;
  }
}

}  // namespace host::posix
