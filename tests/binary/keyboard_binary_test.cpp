// The keyboard at a real terminal on the built binary: KYBD: and a channel on the controlling
// terminal opened by any of its names read the keys as typed, from one reader of the terminal,
// with the break and pause keys taken out by the hook; a run without a controlling terminal
// takes its keys from the terminal on standard input. The terminal's modes are compared before
// and after every ending.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/needs.h"
#include "support/pty_session.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::PtyOptions;
using support::PtySession;

constexpr std::string_view kClear = "\x1b[0;37;40m\x1b[2J\x1b[H";
constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr char kCtrlC = 0x03;
// Stands for the terminal's own name, found once the run has it as standard input.
constexpr std::string_view kOwnName = "(own name)";

using support::report_at;

// Lines first to last of the numbered target, each ended by `end`, as typed.
std::string typed_lines(int first, int last, std::string_view end) {
  std::string keys;
  for (int k = first; k <= last; ++k) keys += "line " + std::to_string(k) + std::string(end);
  return keys;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The terminal the binary has as standard input, by its Linux name.
std::string terminal_name_of(pid_t pid) {
  char name[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
  const ssize_t got = ::readlink(link.c_str(), name, sizeof name - 1);
  return got > 0 ? std::string(name, static_cast<std::size_t>(got)) : std::string();
}

class KeyboardRun : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("TARGET.TXT", support::numbered_lines(60)); }

  void write_settings(std::string_view target) {
    dir.write("KOSLAN.CFG", "NEW\r\n" + std::string(target) + "\r\n");
  }

  // Makes KOSLAN.CFG a FIFO that the test holds open for writing: the run then waits at step
  // 3 for the settings until the test writes them.
  int settings_fifo() {
    EXPECT_EQ(::mkfifo((dir / "KOSLAN.CFG").c_str(), 0644), 0);
    const int fd = ::open((dir / "KOSLAN.CFG").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }

  static void send_settings(int fifo, const std::string& target) {
    const std::string settings = "NEW\r\n" + target + "\r\n";
    EXPECT_EQ(::write(fifo, settings.data(), settings.size()),
              static_cast<ssize_t>(settings.size()));
    ::close(fifo);
  }

  // Answers the closing prompt once it waits for its key.
  static void answer_prompt(PtySession& session) {
    ASSERT_TRUE(session.read_until(kPrompt));
    ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the prompt does not wait";
    session.type("q");
  }

  static void expect_modes_restored(const PtySession& session) {
    EXPECT_TRUE(support::same_modes(session.modes_before(), session.modes_now()));
  }

  support::TempDir dir;
};

// Where the keys are read from, and how a typed line ends there: on KYBD: a CR ends the line;
// a terminal opened by name is read as a file, where an LF after the CR belongs to the line end.
struct KeyboardTarget {
  std::string name;
  std::string target;
  std::string line_end;
};

void PrintTo(const KeyboardTarget& row, std::ostream* out) {
  *out << row.name;
}

class KeysAsTyped : public KeyboardRun, public ::testing::WithParamInterface<KeyboardTarget> {};

// The terminal has its usual modes (CR typed arrives as LF unless the run turns that off).
// Half the lines are typed while the run waits for its settings, so that the hook has them
// first; the rest once the channel waits for keys. Both halves reach the channel, in order.
TEST_P(KeysAsTyped, ReachTheChannelInOrderAndTheTerminalIsPutBack) {
  const KeyboardTarget& row = GetParam();
  const int fifo = settings_fifo();
  PtySession session(dir.path());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the run does not wait at step 3";
  ASSERT_NE(session.modes_before().c_iflag & ICRNL, 0u) << "the terminal is not in its usual modes";
  session.type(typed_lines(1, 26, row.line_end));
  const std::string target = row.target == kOwnName ? terminal_name_of(session.pid()) : row.target;
  ASSERT_FALSE(target.empty());
  send_settings(fifo, target);
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the channel does not wait for keys";
  session.type(typed_lines(27, 52, row.line_end));
  if (row.target == "KYBD:") {
    answer_prompt(session);
    const support::PtyExit exit = session.wait_for_exit();
    EXPECT_EQ(exit.status, 54);
    EXPECT_NE(session.shown().find(support::as_shown(report_at("Bad file mode", 60))),
              std::string::npos);
  } else {
    // The 52 lines go back to the terminal they were typed at.
    const support::PtyExit exit = session.wait_for_exit();
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(session.shown().find(support::as_shown(support::expected_rewrite())),
              std::string::npos);
  }
  // Written back once by a terminal target, never echoed.
  EXPECT_EQ(occurrences(session.shown(), "line 27\r"), row.target == "KYBD:" ? 0 : 1);
  expect_modes_restored(session);
}

INSTANTIATE_TEST_SUITE_P(
    OnTheControllingTerminal, KeysAsTyped,
    ::testing::Values(KeyboardTarget{"keyboard_device", "KYBD:", "\r"},
                      KeyboardTarget{"dev_tty", "/dev/tty", "\r\n"},
                      KeyboardTarget{"dev_tty_in_dos_form", "\\DEV\\TTY", "\r\n"},
                      KeyboardTarget{"own_name", std::string(kOwnName), "\r\n"}),
    [](const ::testing::TestParamInfo<KeyboardTarget>& info) { return info.param.name; });

// Ctrl+C typed between the keys of a channel on the terminal by name breaks the run: the hook
// takes it out of the stream, and the channel's keys stay on the terminal's line discipline.
TEST_F(KeyboardRun, CtrlCAmongTheKeysOfTheTerminalByNameBreaksTheRun) {
  write_settings("/dev/tty");
  PtySession session(dir.path());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the channel does not wait for keys";
  session.type(typed_lines(1, 2, "\r\n") + std::string(1, kCtrlC) + typed_lines(3, 3, "\r\n"));
  answer_prompt(session);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_NE(session.shown().find(support::as_shown("*Break*\r\n")), std::string::npos);
  expect_modes_restored(session);
}

// Started with standard input and output on a terminal but without a controlling terminal (as
// `setsid koslan2` does), the run takes that terminal as its keyboard and display.
class WithoutControllingTerminal : public KeyboardRun {
 protected:
  static PtyOptions options() {
    PtyOptions options;
    options.controlling_terminal = false;
    return options;
  }
};

TEST_F(WithoutControllingTerminal, TheClosingPromptWaitsForAKeyOnTheTerminal) {
  PtySession session(dir.path(), options());
  answer_prompt(session);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 53);
  const std::string expected =
      support::as_shown(report_at("File not found", 2) + "\r\n" + std::string(kPrompt) + "\r\n");
  const std::string& shown = session.shown();
  ASSERT_NE(shown.find(kClear), std::string::npos) << "the screen was not cleared";
  EXPECT_EQ(shown.substr(shown.find(kClear) + kClear.size(), expected.size()), expected);
  EXPECT_EQ(shown.find('q'), std::string::npos) << "the key was echoed";
  expect_modes_restored(session);
}

TEST_F(WithoutControllingTerminal, TheKeyboardDeviceReadsTheTerminal) {
  write_settings("KYBD:");
  PtySession session(dir.path(), options());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "KYBD: does not wait for keys";
  session.type(typed_lines(1, 52, "\r"));
  answer_prompt(session);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 54);
  EXPECT_NE(session.shown().find(support::as_shown(report_at("Bad file mode", 60))),
            std::string::npos);
  expect_modes_restored(session);
}

// A key of byte 0 is the byte a disabled signal key stands at: it is a key, and no signal.
TEST_F(WithoutControllingTerminal, AKeyOfByteZeroIsReadAsAKey) {
  write_settings("KYBD:");
  PtySession session(dir.path(), options());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "KYBD: does not wait for keys";
  session.type(typed_lines(1, 2, "\r") + std::string(1, '\0') + typed_lines(3, 52, "\r"));
  answer_prompt(session);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.status, 54);
  EXPECT_NE(session.shown().find(support::as_shown(report_at("Bad file mode", 60))),
            std::string::npos);
  expect_modes_restored(session);
}

// The terminal's interrupt key sends no signal to a process outside its session: the run reads
// it as the key it is and breaks, as at its controlling terminal.
TEST_F(WithoutControllingTerminal, CtrlCBreaksTheRun) {
  write_settings("KYBD:");
  PtySession session(dir.path(), options());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "KYBD: does not wait for keys";
  session.type(typed_lines(1, 2, "\r") + std::string(1, kCtrlC) + typed_lines(3, 3, "\r"));
  answer_prompt(session);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_NE(session.shown().find(support::as_shown("*Break*\r\n")), std::string::npos);
  expect_modes_restored(session);
}

}  // namespace

// Started in the background of its terminal (`koslan2 &`), a run has no keys to answer the
// closing prompt with: the report is shown, the prompt is not, and the run ends at once.
TEST(InTheBackground, AFailureIsReportedWithoutTheClosingPrompt) {
  SKIP_IF_MISSING(support::missing_terminal());
  support::TempDir dir;
  PtyOptions options;
  options.background = true;
  PtySession session(dir.path(), options);
  const support::PtyExit exit = session.wait_for_exit(5000);
  ASSERT_TRUE(exit.ended) << "the run waited for a key it cannot have";
  EXPECT_EQ(exit.status, 53);
  session.read_until("no such text", 200);
  EXPECT_NE(session.shown().find("File not found"), std::string::npos);
  EXPECT_EQ(session.shown().find(kPrompt), std::string::npos);
  EXPECT_TRUE(support::same_modes(session.modes_before(), session.modes_now()));
}
