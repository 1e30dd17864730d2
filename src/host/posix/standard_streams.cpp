#include "host/posix/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace host::posix {
namespace {

bool g_streams_open = false;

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

}  // namespace

int clear_of_standard_streams(int fd) {
  if (fd < 0 || g_streams_open) return fd;
  if (fd > STDERR_FILENO) {
    g_streams_open = true;
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  hold_standard_streams();
  g_streams_open = true;
  errno = error;
  return moved;
}

}  // namespace host::posix
