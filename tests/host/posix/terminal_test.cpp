// The Linux host's controlling terminal on a real pseudo-terminal: each case runs in a child
// process whose controlling terminal is a fresh pty.
#include "host/posix/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "host/posix/console_devices.h"
#include "support/needs.h"
#include "support/pty_session.h"
#include "support/terminal_child.h"

namespace {

using support::in_terminal;
using support::TerminalResult;

TEST(TerminalDevices, TheScreenIsFortyColumnsWhenTheTerminalIsNarrowerThanEighty) {
  SKIP_IF_MISSING(support::missing_terminal());
  struct Case {
    int columns;
    int screen;
  };
  // The step lies between 79 and 80 columns. The rows at 20 and 132 show that the terminal's own
  // width is not passed on: they give 40 and 80.
  for (Case c : {Case{20, 40}, Case{40, 40}, Case{79, 40}, Case{80, 80}, Case{132, 80}}) {
    const TerminalResult result = in_terminal(c.columns, "", [](host::posix::Terminal& terminal) {
      return std::to_string(terminal.screen_columns());
    });
    EXPECT_EQ(result.answer, std::to_string(c.screen)) << c.columns;
  }
}

TEST(TerminalDevices, WithoutAControllingTerminalThereIsNoKeyboardOrScreen) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // Nor a terminal on standard input, which would stand in for it.
    ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    host::posix::Terminal terminal;
    host::posix::ConsoleDevices devices(terminal);
    const bool fine = !devices.open_keyboard().ok() && !devices.open_screen().ok() &&
                      !terminal.read_key() && terminal.screen_columns() == 80;
    ::_exit(fine ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // WEXITSTATUS has a meaning after a normal exit, so WIFEXITED comes first; a child killed by a
  // signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
