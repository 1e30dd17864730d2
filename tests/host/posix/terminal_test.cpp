// The Linux host's keyboard and screen devices on a real pseudo-terminal: each case runs in a
// child process whose controlling terminal is a fresh pty.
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

namespace {

// Runs the terminal and its console devices in a forked child on a pseudo-terminal whose master
// side the parent keeps. in_terminal types the input and waits for its echo before forking, then
// collects two results: the answer the child sends through a pipe, and the bytes left on the
// master. The cases compare these with fixed texts. The last case forks by itself and reports
// through its exit status.
struct TerminalResult {
  std::string answer;  // what the child reported
  std::string shown;   // what the terminal showed
};

// Runs `body` in a child with a pty of `columns` columns as its controlling terminal, after
// `typed` was typed into it; returns the child's answer and what the terminal showed.
TerminalResult in_terminal(int columns, const std::string& typed,
                           const std::function<std::string(host::posix::Terminal&)>& body) {
  // O_NOCTTY here and on the slave keeps the pty from becoming the test process's own controlling
  // terminal; the child is to take it.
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
    // A control byte may echo as two characters, so the echo can outgrow the input: "a\x13b" is 3
    // bytes and can come back as "a^Sb". Five seconds without output end the wait.
    while (echo.size() < typed.size() && ::poll(&output, 1, 5000) > 0) {
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      echo.append(buffer, static_cast<std::size_t>(got));
    }
  }
  int answer[2];
  EXPECT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  // TIOCSCTTY needs a session leader that has no controlling terminal yet, hence setsid() first.
  // The child leaves by _exit, so it neither runs further tests nor flushes buffers copied from
  // the parent.
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::close(answer[0]);
    // Declared outside the block so that the Terminal is destroyed before the answer is sent.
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
  // This ends when the child's write end closes at its exit. The parent had to close its own copy
  // first, or read would wait for ever.
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
    result.answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::waitpid(child, nullptr, 0);
  // The parent still holds the slave open, so the master reports no hang-up once the child is
  // gone; 50 ms of silence ends the collecting.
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

TEST(TerminalDevices, TheScreenDevicesCrLineEndStartsANewLineOnTheTerminal) {
  SKIP_IF_MISSING(support::missing_terminal());
  const TerminalResult result = in_terminal(80, "", [](host::posix::Terminal& terminal) {
    host::posix::ConsoleDevices devices(terminal);
    host::Result<host::Handle> screen = devices.open_screen();
    if (!screen.ok()) return std::string("no screen");
    const std::string bytes = "AB\rCD\r";
    host::Result<std::size_t> put = devices.write(screen.value, bytes);
    devices.close(screen.value);
    return std::to_string(put.value);
  });
  // The count is of the bytes given, 2 + 1 + 2 + 1 = 6, although the text shown has a line feed
  // added after both CRs.
  EXPECT_EQ(result.answer, "6");
  EXPECT_EQ(result.shown, support::as_shown("AB\r\nCD\r\n"));
}

TEST(TerminalDevices, TheKeyboardDeviceReadsKeysWhileCtrlSStaysAPauseRequest) {
  SKIP_IF_MISSING(support::missing_terminal());
  // The literal is split because a hex escape takes in all hex digits that follow: "\x13b" would
  // be a single escape, not 0x13 and then 'b'.
  const TerminalResult result = in_terminal(
      80,
      "a\x13"
      "b",
      [](host::posix::Terminal& terminal) {
        host::posix::ConsoleDevices devices(terminal);
        terminal.install_hook();
        host::Result<host::Handle> keyboard = devices.open_keyboard();
        if (!keyboard.ok()) return std::string("no keyboard");
        std::string answer;
        char key = 0;
        // Two reads for three typed bytes: they must give 'a' and 'b', while the 0x13 between them
        // comes out of next_event() as the pause.
        for (int i = 0; i < 2; ++i) {
          if (devices.read(keyboard.value, {&key, 1}).value == 1) answer += key;
        }
        std::optional<host::KeyEvent> event = terminal.next_event();
        answer += event && event->kind == host::KeyEvent::Kind::pause ? "|pause" : "|none";
        devices.close(keyboard.value);
        terminal.remove_hook();
        return answer;
      });
  EXPECT_EQ(result.answer, "ab|pause");
}

TEST(TerminalDevices, KeysTheHookLeftAreReadFirst) {
  SKIP_IF_MISSING(support::missing_terminal());
  const TerminalResult result = in_terminal(80, "z", [](host::posix::Terminal& terminal) {
    host::posix::ConsoleDevices devices(terminal);
    terminal.install_hook();
    // 'z' is already queued in the terminal, so the answer "kz" shows that the kept key overtakes
    // it.
    terminal.keep_key('k');
    host::Result<host::Handle> keyboard = devices.open_keyboard();
    std::string answer;
    char key = 0;
    for (int i = 0; i < 2; ++i) {
      if (devices.read(keyboard.value, {&key, 1}).value == 1) answer += key;
    }
    devices.close(keyboard.value);
    terminal.remove_hook();
    return answer;
  });
  EXPECT_EQ(result.answer, "kz");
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
