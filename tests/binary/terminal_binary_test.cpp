// The built binary at a real terminal: the screen clear, pause and break between steps, the
// closing prompt and its key, and the terminal left exactly as it was found.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/pty_session.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::PtyOptions;
using support::PtySession;
using support::report_at;
using support::Stream;

constexpr std::string_view kClear = "\x1b[0;37;40m\x1b[2J\x1b[H";
constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr std::string_view kSettings = "NEW\r\nTARGET.TXT\r\n";
constexpr char kCtrlC = 0x03;
constexpr char kCtrlS = 0x13;

class TerminalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("KOSLAN.CFG", std::string(kSettings));
    dir.write("TARGET.TXT", target);
  }

  // Makes KOSLAN.CFG a FIFO that the test holds open for writing: the run then waits at step
  // 3 for the settings until the test writes them.
  int settings_fifo() {
    ::unlink((dir / "KOSLAN.CFG").c_str());
    EXPECT_EQ(::mkfifo((dir / "KOSLAN.CFG").c_str(), 0644), 0);
    const int fd = ::open((dir / "KOSLAN.CFG").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }

  void expect_modes_restored(const PtySession& session) {
    EXPECT_TRUE(support::same_modes(session.modes_before(), session.modes_now()));
  }

  support::TempDir dir;
  const std::string target = support::numbered_lines(60);
};

TEST_F(TerminalRun, AFailurePromptsAndTheKeyThatAnswersItEndsTheRun) {
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtySession session(dir.path());
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the prompt does not wait";
  session.type("x");
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 53);
  const std::string expected =
      support::as_shown(report_at("File not found", 2) + "\r\n" + std::string(kPrompt) + "\r\n");
  const std::string& shown = session.shown();
  ASSERT_GE(shown.size(), expected.size());
  EXPECT_EQ(shown.substr(shown.find(kClear) + kClear.size(), expected.size()), expected);
  EXPECT_EQ(shown.find('x'), std::string::npos) << "the key was echoed";
  expect_modes_restored(session);
}

TEST_F(TerminalRun, CtrlCAnswersThePromptAsAnyKeyDoes) {
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtySession session(dir.path());
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.type(std::string(1, kCtrlC));
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 53);
  EXPECT_EQ(exit.signal, 0);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, AKeyTypedBeforeThePromptDoesNotAnswerIt) {
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtyOptions options;
  options.typed_before = "k";
  PtySession session(dir.path(), options);
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "an early key answered the prompt";
  session.type("y");
  EXPECT_EQ(session.wait_for_exit().status, 53);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, WithStandardOutputInAFileTheReportGoesThereAndNothingWaits) {
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtyOptions options;
  options.output = Stream::file;
  options.output_file = dir / "out.txt";
  PtySession session(dir.path(), options);
  const support::PtyExit exit = session.wait_for_exit();
  ASSERT_TRUE(exit.ended) << "the run waited for a key";
  EXPECT_EQ(exit.status, 53);
  EXPECT_EQ(support::read_file(dir / "out.txt"), report_at("File not found", 2));
  EXPECT_EQ(session.shown().find("File not found"), std::string::npos);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, WithOnlyStandardInputRedirectedTheReportIsShownWithoutPrompt) {
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtyOptions options;
  options.input = Stream::null_device;
  PtySession session(dir.path(), options);
  const support::PtyExit exit = session.wait_for_exit();
  ASSERT_TRUE(exit.ended) << "the run waited for a key";
  EXPECT_EQ(exit.status, 53);
  EXPECT_NE(session.shown().find(support::as_shown(report_at("File not found", 2))),
            std::string::npos);
  EXPECT_EQ(session.shown().find(kPrompt), std::string::npos);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, AReportToAPipeNobodyReadsStillEndsWithItsStatusAndTheTerminalBack) {
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtyOptions options;
  options.output = Stream::pipe_without_reader;
  PtySession session(dir.path(), options);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 53);
  EXPECT_EQ(exit.signal, 0);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, TheScreenIsClearedOnTheTerminalAndNothingReachesARedirectedOutput) {
  PtyOptions options;
  options.output = Stream::file;
  options.output_file = dir / "out.txt";
  PtySession session(dir.path(), options);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(session.shown().find(kClear), std::string::npos);
  EXPECT_EQ(support::read_file(dir / "out.txt"), "");
  EXPECT_EQ(dir.read("TARGET.TXT").substr(0, 8), "line 1\r\n");
  EXPECT_NE(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, CtrlSTypedBeforeTheRunHoldsItBeforeStepOneUntilAKey) {
  PtyOptions options;
  options.flow_control = false;
  options.typed_before = std::string(1, kCtrlS);
  PtySession session(dir.path(), options);
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the run did not pause";
  EXPECT_EQ(session.shown().find(kClear), std::string::npos) << "step 1 ran while paused";
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  session.type("r");
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(session.shown().find(kClear), std::string::npos);
  EXPECT_NE(dir.read("TARGET.TXT"), target);
  EXPECT_EQ(session.shown().find('r'), std::string::npos) << "the resuming key was echoed";
  expect_modes_restored(session);
}

// Ctrl+S before the run pauses it, a first Ctrl+C only resumes it, and a second Ctrl+C typed
// while step 3 waits for the settings breaks it at the poll after that step.
class BreakAtTheTerminal : public TerminalRun {
 protected:
  void pause_resume_and_break(PtySession& session, int fifo) {
    EXPECT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the run did not pause";
    session.type(std::string(1, kCtrlC));
    EXPECT_TRUE(session.wait_until_sleeping_in(SYS_read)) << "Ctrl+C did not resume the run";
    const long before = session.voluntary_switches();
    session.type(std::string(1, kCtrlC));
    // The signal wakes the waiting read once; then the settings arrive.
    EXPECT_TRUE(session.wait_until_sleeping_in(SYS_read, before));
    EXPECT_EQ(::write(fifo, kSettings.data(), kSettings.size()),
              static_cast<ssize_t>(kSettings.size()));
    ::close(fifo);
  }

  PtyOptions paused_options() {
    PtyOptions options;
    options.flow_control = false;
    options.typed_before = std::string(1, kCtrlS);
    return options;
  }
};

TEST_F(BreakAtTheTerminal, ShowsBreakAtTheCursorThenThePromptAndEndsBySigint) {
  const int fifo = settings_fifo();
  PtySession session(dir.path(), paused_options());
  pause_resume_and_break(session, fifo);
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.type("q");
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.signal, SIGINT);
  const std::string shown_after_clear =
      session.shown().substr(session.shown().find(kClear) + kClear.size());
  const std::string expected = support::as_shown("*Break*\r\n" + std::string(kPrompt) + "\r\n");
  EXPECT_EQ(shown_after_clear.substr(0, expected.size()), expected);
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

TEST_F(BreakAtTheTerminal, WithStandardOutputInAFileItHoldsBreakAlone) {
  const int fifo = settings_fifo();
  PtyOptions options = paused_options();
  options.output = Stream::file;
  options.output_file = dir / "out.txt";
  PtySession session(dir.path(), options);
  pause_resume_and_break(session, fifo);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_EQ(support::read_file(dir / "out.txt"), "*Break*");
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, SigtermWhilePausedEndsTheRunAsABreakAndPutsTheTerminalBack) {
  PtyOptions options;
  options.flow_control = false;
  options.typed_before = std::string(1, kCtrlS);
  PtySession session(dir.path(), options);
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.signal(SIGTERM);
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.type("q");
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.signal, SIGTERM);
  EXPECT_NE(session.shown().find("*Break*"), std::string::npos);
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, CtrlSTypedDuringAStepPausesTheRunAtTheNextPoll) {
  const int fifo = settings_fifo();
  PtySession session(dir.path());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_read));
  const long before = session.voluntary_switches();
  session.type(std::string(1, kCtrlS));
  // The key's signal wakes the waiting read once; then the settings arrive and step 3 ends.
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_read, before));
  ASSERT_EQ(::write(fifo, kSettings.data(), kSettings.size()),
            static_cast<ssize_t>(kSettings.size()));
  ::close(fifo);
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the run did not pause";
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  session.type("r");
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, SigtermAtThePromptEndsTheWait) {
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtySession session(dir.path());
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.signal(SIGTERM);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 53);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, ATerminalThatGoesAwayWhilePausedEndsTheRunByHangUp) {
  PtyOptions options;
  options.flow_control = false;
  options.typed_before = std::string(1, kCtrlS);
  PtySession session(dir.path(), options);
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.hang_up();
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_TRUE(exit.ended);
  EXPECT_EQ(exit.signal, SIGHUP);
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
}

TEST_F(TerminalRun, SigintFromKillWhilePausedOnlyResumesTheRun) {
  PtyOptions options;
  options.flow_control = false;
  options.typed_before = std::string(1, kCtrlS);
  PtySession session(dir.path(), options);
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.signal(SIGINT);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

}  // namespace
