#include "host/posix/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

namespace host::posix {

// Without a null device a handle that takes no bytes holds the number; when nothing at all
// can be opened, no file of the run can be opened either.
void hold_standard_streams() {
  // One request asks about all three: a closed descriptor answers POLLNVAL.
  std::array<pollfd, 3> standard{
      {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}}};
  if (::poll(standard.data(), standard.size(), 0) <= 0) return;
  for (const pollfd& stream : standard) {
    if ((stream.revents & POLLNVAL) == 0) continue;
    const int fd = stream.fd;
    int held = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (held < 0) held = ::open("/", O_PATH);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace host::posix
