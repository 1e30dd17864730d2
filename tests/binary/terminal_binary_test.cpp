// The built binary at a real terminal: the screen clear, pause and break between steps, the
// closing prompt and its key, and the terminal left exactly as it was found.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/needs.h"
#include "support/pty_session.h"
#include "support/row_name.h"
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
    SKIP_IF_MISSING(support::missing_terminal());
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

  // Types `key` while step 3 waits in its read of the settings FIFO: the key's signal wakes the
  // waiting read once, then the settings arrive and step 3 ends.
  void expect_modes_restored(const PtySession& session) {
    EXPECT_TRUE(support::same_modes(session.modes_before(), session.modes_now()));
  }

  support::TempDir dir;
  const std::string target = support::numbered_lines(60);
};

// --- the closing prompt after a failure ---

// A failing run (no KOSLAN.CFG) at the prompt, and what answers it.
struct PromptCase {
  const char* name;
  const char* typed_before;  // typed before the run starts; it must not answer the prompt
  void (*answer)(PtySession& session);
  char answering_key;  // the key that answers, which must not be echoed; 0: none
};

const PromptCase kPromptCases[] = {
    {"any key", "", [](PtySession& session) { session.type("x"); }, 'x'},
    {"Ctrl C as any key", "", [](PtySession& session) { session.type(std::string(1, kCtrlC)); }, 0},
    {"a key typed before the prompt does not answer it", "k",
     [](PtySession& session) { session.type("q"); }, 'q'},
    {"SIGTERM ends the wait", "", [](PtySession& session) { session.signal(SIGTERM); }, 0},
};

class ThePrompt : public TerminalRun, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(ThePrompt, WaitsForItsAnswerAndThenEndsTheRunWithTheFailuresStatus) {
  const PromptCase& c = GetParam();
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtyOptions options;
  options.typed_before = c.typed_before;
  PtySession session(dir.path(), options);
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the prompt does not wait";
  c.answer(session);
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 53);
  EXPECT_EQ(exit.signal, 0);
  const std::string expected =
      support::as_shown(report_at("File not found", 2) + "\r\n" + std::string(kPrompt) + "\r\n");
  const std::string& shown = session.shown();
  ASSERT_NE(shown.find(kClear), std::string::npos);
  EXPECT_EQ(shown.substr(shown.find(kClear) + kClear.size(), expected.size()), expected);
  if (c.answering_key != 0) {
    EXPECT_EQ(shown.find(c.answering_key), std::string::npos) << "the key was echoed";
  }
  expect_modes_restored(session);
}

INSTANTIATE_TEST_SUITE_P(Answers, ThePrompt, ::testing::ValuesIn(kPromptCases),
                         support::RowName<&PromptCase::name>{});

// A failing run whose standard streams are not both the terminal: the report goes to standard
// output wherever that is, and nothing waits for a key.
struct RedirectedCase {
  const char* name;
  Stream input;
  Stream output;
  bool report_in_file;      // standard output is out.txt, which gets the report
  bool report_on_terminal;  // the terminal shows the report
};

const RedirectedCase kRedirectedCases[] = {
    {"standard output in a file", Stream::terminal, Stream::file, true, false},
    {"only standard input redirected", Stream::null_device, Stream::terminal, false, true},
    {"standard output a pipe nobody reads", Stream::terminal, Stream::pipe_without_reader, false,
     false},
};

class RedirectedStreams : public TerminalRun,
                          public ::testing::WithParamInterface<RedirectedCase> {};

TEST_P(RedirectedStreams, GetTheReportWithoutPromptAndTheRunEndsWithItsStatus) {
  const RedirectedCase& c = GetParam();
  ::unlink((dir / "KOSLAN.CFG").c_str());
  PtyOptions options;
  options.input = c.input;
  options.output = c.output;
  options.output_file = dir / "out.txt";
  PtySession session(dir.path(), options);
  const support::PtyExit exit = session.wait_for_exit();
  ASSERT_TRUE(exit.ended) << "the run waited for a key";
  EXPECT_EQ(exit.status, 53);
  EXPECT_EQ(exit.signal, 0);
  if (c.report_in_file) {
    EXPECT_EQ(support::read_file(dir / "out.txt"), report_at("File not found", 2));
  }
  const bool shown =
      session.shown().find(support::as_shown(report_at("File not found", 2))) != std::string::npos;
  EXPECT_EQ(shown, c.report_on_terminal);
  EXPECT_EQ(session.shown().find(kPrompt), std::string::npos);
  expect_modes_restored(session);
}

INSTANTIATE_TEST_SUITE_P(Streams, RedirectedStreams, ::testing::ValuesIn(kRedirectedCases),
                         support::RowName<&RedirectedCase::name>{});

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

// --- a run paused before its first step ---

PtyOptions paused_options() {
  PtyOptions options;
  options.flow_control = false;
  options.typed_before = std::string(1, kCtrlS);
  return options;
}

// Ctrl+S typed before the run holds it before step 1; then something comes.
struct PausedCase {
  const char* name;
  void (*comes)(PtySession& session);
  int status;  // -1: the run ends by a signal
  int signal;
  bool rewritten;      // the run went on and rewrote the target
  const char* shown;   // what the terminal shows after the pause
  bool terminal_kept;  // the terminal is still there to be put back
};

constexpr const char* kCleared = "\x1b[2J";

const PausedCase kPausedCases[] = {
    // The resuming key is not echoed: "r" appears nowhere in a run that ends well.
    {"a key resumes it", [](PtySession& session) { session.type("r"); }, 0, 0, true, kCleared,
     true},
    {"SIGINT from kill only resumes it", [](PtySession& session) { session.signal(SIGINT); }, 0, 0,
     true, kCleared, true},
    {"SIGTERM ends it as a break",
     [](PtySession& session) {
       session.signal(SIGTERM);
       ASSERT_TRUE(session.read_until(kPrompt));
       ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
       session.type("q");
     },
     -1, SIGTERM, false, "*Break*", true},
    {"a terminal that goes away ends it by hang-up", [](PtySession& session) { session.hang_up(); },
     -1, SIGHUP, false, "", false},
};

class PausedRun : public TerminalRun, public ::testing::WithParamInterface<PausedCase> {};

TEST_P(PausedRun, WaitsBeforeStepOneUntilSomethingComes) {
  const PausedCase& c = GetParam();
  PtySession session(dir.path(), paused_options());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the run did not pause";
  EXPECT_EQ(session.shown().find(kClear), std::string::npos) << "step 1 ran while paused";
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  c.comes(session);
  const support::PtyExit exit = session.wait_for_exit();
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, c.status);
  EXPECT_EQ(exit.signal, c.signal);
  EXPECT_EQ(dir.read("TARGET.TXT") != target, c.rewritten);
  EXPECT_NE(session.shown().find(c.shown), std::string::npos);
  if (c.rewritten) {
    EXPECT_EQ(session.shown().find('r'), std::string::npos) << "the resuming key was echoed";
  }
  if (c.terminal_kept) expect_modes_restored(session);
}

INSTANTIATE_TEST_SUITE_P(Comings, PausedRun, ::testing::ValuesIn(kPausedCases),
                         support::RowName<&PausedCase::name>{});

// Ctrl+S before the run pauses it, a first Ctrl+C only resumes it, and a second Ctrl+C typed
// while step 3 waits for the settings ends that wait and the run as a break.
class BreakAtTheTerminal : public TerminalRun {
 protected:
  void pause_resume_and_break(PtySession& session) {
    EXPECT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the run did not pause";
    const long paused = session.voluntary_switches();
    session.type(std::string(1, kCtrlC));
    EXPECT_TRUE(session.wait_until_sleeping_in(SYS_ppoll, paused))
        << "Ctrl+C did not resume the run";
    session.type(std::string(1, kCtrlC));
  }
};

TEST_F(BreakAtTheTerminal, ShowsBreakAtTheCursorThenThePromptAndEndsBySigint) {
  const int fifo = settings_fifo();
  PtySession session(dir.path(), paused_options());
  pause_resume_and_break(session);
  ASSERT_TRUE(session.read_until(kPrompt));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.type("q");
  const support::PtyExit exit = session.wait_for_exit();
  ::close(fifo);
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
  pause_resume_and_break(session);
  const support::PtyExit exit = session.wait_for_exit();
  ::close(fifo);
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_EQ(support::read_file(dir / "out.txt"), "*Break*");
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

TEST_F(TerminalRun, CtrlSTypedDuringAStepPausesTheRunAtTheNextPoll) {
  const int fifo = settings_fifo();
  PtySession session(dir.path());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  const long before = session.voluntary_switches();
  session.type(std::string(1, kCtrlS));
  // The key's signal wakes the wait for the settings once without ending it; then the
  // settings arrive, step 3 ends and the next wait is the pause.
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll, before));
  const long waiting = session.voluntary_switches();
  ASSERT_EQ(::write(fifo, kSettings.data(), kSettings.size()),
            static_cast<ssize_t>(kSettings.size()));
  ::close(fifo);
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll, waiting)) << "the run did not pause";
  EXPECT_EQ(dir.read("TARGET.TXT"), target);
  session.type("r");
  const support::PtyExit exit = session.wait_for_exit();
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(dir.read("TARGET.TXT"), target);
  expect_modes_restored(session);
}

}  // namespace
