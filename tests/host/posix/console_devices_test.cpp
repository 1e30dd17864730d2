// The keyboard and screen devices of the Linux host on a real pseudo-terminal: each case runs
// in a child process whose controlling terminal is a fresh pty.
#include "host/posix/console_devices.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/needs.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"
#include "support/terminal_child.h"

namespace {

using host::posix::ConsoleDevices;
using host::posix::Terminal;
using support::in_terminal;
using support::TerminalResult;

// Whether a descriptor is open in this process.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ConsoleDevices, TheScreenDevicesCrLineEndStartsANewLineOnTheTerminal) {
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
  EXPECT_EQ(result.answer, "6");
  EXPECT_EQ(result.shown, support::as_shown("AB\r\nCD\r\n"));
}

TEST(ConsoleDevices, TheKeyboardDeviceReadsKeysWhileCtrlSStaysAPauseRequest) {
  SKIP_IF_MISSING(support::missing_terminal());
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

TEST(ConsoleDevices, KeysTheHookLeftAreReadFirst) {
  SKIP_IF_MISSING(support::missing_terminal());
  const TerminalResult result = in_terminal(80, "z", [](host::posix::Terminal& terminal) {
    host::posix::ConsoleDevices devices(terminal);
    terminal.install_hook();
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

TEST(ConsoleDevices, EachDeviceHasAHandleOfItsOwnUntilItIsClosed) {
  SKIP_IF_MISSING(support::missing_terminal());
  const TerminalResult result = in_terminal(80, "", [](Terminal& terminal) {
    ConsoleDevices devices(terminal);
    const host::Result<host::Handle> keyboard = devices.open_keyboard();
    const host::Result<host::Handle> screen = devices.open_screen();
    if (!keyboard.ok() || !screen.ok()) return std::string("not opened");
    std::string answer;
    answer += keyboard.value != screen.value ? "own handles" : "one handle";
    answer += devices.owns(keyboard.value) && devices.owns(screen.value) ? ", owned" : ", lost";
    answer += devices.owns(STDIN_FILENO) ? ", owns standard input" : "";
    answer += devices.close(keyboard.value) ? ", close failed" : "";
    answer += devices.owns(keyboard.value) ? ", keyboard kept" : ", keyboard released";
    answer += is_open(keyboard.value) ? " but open" : "";
    answer += devices.owns(screen.value) ? ", screen kept" : ", screen released";
    const host::Result<host::Handle> again = devices.open_keyboard();
    answer += again.ok() && devices.owns(again.value) ? ", keyboard again" : ", no keyboard again";
    devices.close(screen.value);
    answer += devices.owns(screen.value) ? ", screen kept" : ", screen released";
    return answer;
  });
  EXPECT_EQ(result.answer,
            "own handles, owned, keyboard released, screen kept, keyboard again, screen released");
}

TEST(ConsoleDevices, OnlyAFileOpenedOnTheKeyboardsTerminalIsAKeyboardFile) {
  SKIP_IF_MISSING(support::missing_terminal());
  support::TempDir dir;
  dir.write("plain.txt", "text");
  const std::string plain = dir / "plain.txt";
  const TerminalResult result = in_terminal(80, "", [&](Terminal& terminal) {
    ConsoleDevices devices(terminal);
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    const int file = ::open(plain.c_str(), O_RDONLY);
    if (tty < 0 || file < 0) return std::string("not opened");
    devices.note_opened(tty);
    devices.note_opened(file);
    std::string answer;
    answer += devices.is_keyboard_file(tty) ? "tty is one" : "tty is not";
    answer += devices.is_keyboard_file(file) ? ", file is one" : ", file is not";
    answer += devices.owns(tty) ? ", tty is a device" : "";
    devices.forget(tty);
    answer += devices.is_keyboard_file(tty) ? ", tty kept" : ", tty forgotten";
    return answer;
  });
  EXPECT_EQ(result.answer, "tty is one, file is not, tty forgotten");
}

// No key comes while a break request waits: the device has not failed, the step poll takes the
// break.
TEST(ConsoleDevices, AKeyboardReadThatABreakEndsIsCutShort) {
  SKIP_IF_MISSING(support::missing_terminal());
  const TerminalResult result = in_terminal(80, "", [](Terminal& terminal) {
    ConsoleDevices devices(terminal);
    terminal.install_hook();
    const host::Result<host::Handle> keyboard = devices.open_keyboard();
    if (!keyboard.ok()) return std::string("no keyboard");
    ::raise(SIGTERM);
    char key = 0;
    const host::Result<std::size_t> got = devices.read(keyboard.value, {&key, 1});
    host::posix::Signals::take_terminate();
    devices.close(keyboard.value);
    terminal.remove_hook();
    return std::string(got.fault.kind == host::Fault::Kind::cut_short ? "cut short" : "other") +
           ", " + std::to_string(got.value);
  });
  EXPECT_EQ(result.answer, "cut short, 0");
}

}  // namespace
