#pragma once
// A unit of the Linux host's terminal run in a child process whose controlling terminal is a
// fresh pseudo-terminal: the test types into it before the child starts and reads what the
// terminal showed once the child has ended.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/posix/terminal.h"

namespace support {

struct TerminalResult {
  std::string answer;  // what the child reported
  std::string shown;   // what the terminal showed
};

// Runs `body` in a child with a pty of `columns` columns as its controlling terminal, after
// `typed` was typed into it; returns the child's answer and what the terminal showed.
inline TerminalResult in_terminal(int columns, const std::string& typed,
                                  const std::function<std::string(host::posix::Terminal&)>& body) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  winsize size{};
  size.ws_row = 25;
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master, TIOCSWINSZ, &size);
  termios modes;
  ::tcgetattr(slave, &modes);
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON);  // Ctrl+S typed before the run is a byte
  ::tcsetattr(slave, TCSANOW, &modes);
  char buffer[4096];
  if (!typed.empty()) {
    EXPECT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
    // The echo shows that the terminal has queued what was typed.
    std::string echo;
    pollfd output{master, POLLIN, 0};
    while (echo.size() < typed.size() && ::poll(&output, 1, 5000) > 0) {
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      echo.append(buffer, static_cast<std::size_t>(got));
    }
  }
  int answer[2];
  EXPECT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::close(answer[0]);
    std::string text;
    {
      host::posix::Terminal terminal;
      text = body(terminal);
    }
    [[maybe_unused]] ssize_t put = ::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  TerminalResult result;
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
    result.answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::waitpid(child, nullptr, 0);
  pollfd output{master, POLLIN, 0};
  while (::poll(&output, 1, 50) > 0) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    result.shown.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(answer[0]);
  ::close(slave);
  ::close(master);
  return result;
}

}  // namespace support
