// The built binary while it waits: a break request ends a wait for a FIFO, a device or the
// keyboard and the run as a break; a FIFO without a writer or reader yet is waited for as a
// pipe is; and standard streams the run was started without are never taken by its files.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using support::numbered_lines;

constexpr std::string_view kSettings = "NEW\r\nTARGET.TXT\r\n";
constexpr int kEndWithinMs = 5000;

// The 52 lines of `lines` with line 19 replaced by NEW, as a completed run writes them.
std::string rewritten(const std::string& lines) {
  std::string text;
  std::size_t at = 0;
  for (int k = 1; k <= 52; ++k) {
    const std::size_t end = lines.find("\r\n", at) + 2;
    text += k == 19 ? std::string("NEW\r\n") : lines.substr(at, end - at);
    at = end;
  }
  return text;
}

// How a run is started: as a script starts it (a session of its own, no terminal), standard
// input from /dev/null, output to a file, errors to /dev/null; the standard streams in
// `closed` are closed instead.
struct Launch {
  std::string output = "/dev/null";
  std::vector<int> closed;
  std::vector<std::string> wrapper;  // a command to run the binary under
  std::vector<int> blocked;          // signals blocked when the binary starts
};

class StartedRun {
 public:
  StartedRun(const std::string& directory, const Launch& launch) {
    std::vector<std::string> command = launch.wrapper;
    command.push_back(support::koslan2_path());
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) start(directory, launch, argv);
  }
  ~StartedRun() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;

  void signal(int number) const { ::kill(pid_, number); }

  long voluntary_switches() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
  }

  // Waits until the run sleeps waiting for input (in read or ppoll) after more than
  // `switches` voluntary context switches; false when it ended first or at the timeout.
  bool wait_until_waiting(long switches = -1) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (ended()) return false;
      std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
      long number = -1;
      const bool waiting = (syscall >> number) && (number == SYS_read || number == SYS_ppoll);
      if (waiting && (switches < 0 || voluntary_switches() > switches)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The wait status at the end, or nothing when the run still runs after `timeout_ms`.
  std::optional<int> wait_for_end(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  bool ended() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  [[noreturn]] static void start(const std::string& directory, const Launch& launch,
                                 std::vector<char*>& argv) {
    ::setsid();
    for (int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_DFL);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : launch.blocked) sigaddset(&blocked, number);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0 || ::chdir(directory.c_str()) != 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 64; ++fd) ::close(fd);
    for (int fd : launch.closed) ::close(fd);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Opens the other end of a FIFO without waiting for the run: for writing, as soon as the run
// holds it open for reading.
int open_fifo_end(const std::string& path, int access) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int fd = ::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || Clock::now() > deadline) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Everything a FIFO's reading end receives until its last writer closes it.
std::string read_to_end(int fd) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

class Stops : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("KOSLAN.CFG", std::string(kSettings));
    dir.write("TARGET.TXT", lines);
  }

  void make_fifo(const std::string& name) {
    ::unlink((dir / name).c_str());
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
  }

  Launch to_output_file() const {
    Launch launch;
    launch.output = logs / "out.txt";
    return launch;
  }

  support::TempDir dir;
  support::TempDir logs;
  const std::string lines = numbered_lines(60);
};

// --- a break request while a step waits ---

enum class Wait {
  settings_from_silent_writer,  // KOSLAN.CFG a FIFO whose writer never writes
  target_from_silent_writer,    // the target a FIFO whose writer never writes
  target_without_writer,        // the target a FIFO that nobody has opened for writing
  target_without_reader,        // the target's 52 lines read, nobody to read the new ones
};

struct StopRow {
  const char* name;
  Wait wait;
  int signal;
  bool blocked_at_start = false;  // the signal comes blocked from whoever started the run
};

class StopWhileWaiting : public Stops, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StopWhileWaiting, EndsTheWaitAndTheRunAsABreakByThatSignal) {
  const StopRow& row = GetParam();
  const bool settings = row.wait == Wait::settings_from_silent_writer;
  make_fifo(settings ? "KOSLAN.CFG" : "TARGET.TXT");
  const std::string fifo = dir / (settings ? "KOSLAN.CFG" : "TARGET.TXT");
  int held = -1;
  if (row.wait == Wait::settings_from_silent_writer ||
      row.wait == Wait::target_from_silent_writer) {
    held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
  }
  Launch launch = to_output_file();
  if (row.blocked_at_start) launch.blocked = {row.signal};
  StartedRun run(dir.path(), launch);
  long switches = -1;
  if (row.wait == Wait::target_without_reader) {
    ASSERT_TRUE(run.wait_until_waiting()) << "the run does not wait for the target's lines";
    const int writer = open_fifo_end(fifo, O_WRONLY);
    ASSERT_GE(writer, 0);
    write_all(writer, numbered_lines(52));
    ::close(writer);
    switches = run.voluntary_switches();  // the next wait is the one for a reader
  }
  ASSERT_TRUE(run.wait_until_waiting(switches)) << "the run ended without waiting";
  run.signal(row.signal);
  const std::optional<int> status = run.wait_for_end(kEndWithinMs);
  if (held >= 0) ::close(held);
  ASSERT_TRUE(status) << "the signal did not end the wait";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == row.signal) << *status;
  EXPECT_EQ(support::read_file(logs / "out.txt"), "*Break*");
  EXPECT_EQ(support::names_in(dir.path()), (std::set<std::string>{"KOSLAN.CFG", "TARGET.TXT"}));
  if (settings) {
    EXPECT_EQ(dir.read("TARGET.TXT"), lines);
  }
}

const StopRow kStops[] = {
    {"SettingsFromASilentWriterAndSigterm", Wait::settings_from_silent_writer, SIGTERM},
    {"SettingsFromASilentWriterAndSigint", Wait::settings_from_silent_writer, SIGINT},
    {"SettingsFromASilentWriterAndSighup", Wait::settings_from_silent_writer, SIGHUP},
    {"SettingsFromASilentWriterAndSighupBlockedAtStart", Wait::settings_from_silent_writer, SIGHUP,
     true},
    {"TargetFromASilentWriterAndSigtermBlockedAtStart", Wait::target_from_silent_writer, SIGTERM,
     true},
    {"TargetFromASilentWriterAndSigterm", Wait::target_from_silent_writer, SIGTERM},
    {"TargetWithoutAWriterAndSigint", Wait::target_without_writer, SIGINT},
    {"TargetWithoutAReaderAndSigterm", Wait::target_without_reader, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Fifos, StopWhileWaiting, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                           return std::string(info.param.name);
                         });

// --- a FIFO target waits for the other end as a pipe does ---

TEST_F(Stops, AFifoTargetWithoutAWriterWaitsForOneAndReadsItsLines) {
  make_fifo("TARGET.TXT");
  StartedRun run(dir.path(), to_output_file());
  ASSERT_TRUE(run.wait_until_waiting()) << "the run ended without waiting for a writer";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int writer = open_fifo_end(dir / "TARGET.TXT", O_WRONLY);
  ASSERT_GE(writer, 0);
  // A reader of the new lines, which reads nothing until the run has ended.
  const int reader = open_fifo_end(dir / "TARGET.TXT", O_RDONLY);
  ASSERT_GE(reader, 0);
  write_all(writer, lines);
  const std::optional<int> status = run.wait_for_end(10000);
  ::close(writer);
  const std::string received = read_to_end(reader);
  ::close(reader);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(support::read_file(logs / "out.txt"), "");
  // The 8 lines the run did not read stay in the pipe before its 52 new ones.
  EXPECT_EQ(received, lines.substr(numbered_lines(52).size()) + rewritten(lines));
}

TEST_F(Stops, AFifoTargetWaitsForAReaderOfItsNewLines) {
  make_fifo("TARGET.TXT");
  StartedRun run(dir.path(), to_output_file());
  ASSERT_TRUE(run.wait_until_waiting());
  const int writer = open_fifo_end(dir / "TARGET.TXT", O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string old_lines = numbered_lines(52);
  write_all(writer, old_lines);
  ::close(writer);
  const long switches = run.voluntary_switches();
  ASSERT_TRUE(run.wait_until_waiting(switches)) << "the run ended without waiting for a reader";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int reader = ::open((dir / "TARGET.TXT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string received = read_to_end(reader);
  ::close(reader);
  const std::optional<int> status = run.wait_for_end(10000);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(received, rewritten(old_lines));
}

// --- standard streams closed at start ---

bool strace_can_inject() {
  return std::system(
             "strace -o /dev/null -e inject=getpid:error=EIO:when=1 true >/dev/null "
             "2>&1") == 0;
}

// The lines of a trace in which the run opened anything but the null device that holds a
// closed stream (its files, the directories of the walk to them, an opening through /proc),
// got a standard stream's number and kept it: a number taken is moved above the standard
// streams by the very next call, and closed by the one after.
std::string standard_numbers_taken(const std::string& trace) {
  std::vector<std::string> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  std::string taken;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& line = calls[i];
    const bool hold = line.find("\"/dev/null\"") != std::string::npos;
    if (line.find("openat(") == std::string::npos || hold) continue;
    const std::size_t result = line.rfind(" = ");
    if (result == std::string::npos) continue;
    const std::string number = line.substr(result + 3, line.find(' ', result + 3) - result - 3);
    if (number != "0" && number != "1" && number != "2") continue;
    const bool moved = i + 2 < calls.size() &&
                       calls[i + 1].rfind("fcntl(" + number + ", F_DUPFD_CLOEXEC, 3)", 0) == 0 &&
                       calls[i + 2].rfind("close(" + number + ")", 0) == 0;
    if (!moved) taken += line + "\n";
  }
  return taken;
}

struct ClosedRow {
  const char* name;
  std::vector<int> closed;
};

class ClosedStreams : public Stops, public ::testing::WithParamInterface<ClosedRow> {};

// Lines long enough that the new text is handed over in two blocks: the first block's write
// fails while the target is still open for writing, and the failure is then reported.
TEST_P(ClosedStreams, NoFileOfTheRunTakesTheirNumbersNorReceivesAReport) {
  if (!strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
#ifdef KOSLAN2_SANITIZED
  GTEST_SKIP() << "the sanitizers' run-time makes writes of its own, which the injection would hit";
#endif
  std::string long_lines;
  for (int k = 1; k <= 60; ++k)
    long_lines += "this is the line numbered " + std::to_string(k) + "\r\n";
  dir.write("TARGET.TXT", long_lines);
  Launch launch;
  launch.closed = GetParam().closed;
  launch.wrapper = {"strace",
                    "-o",
                    logs / "trace",
                    "-e",
                    "trace=openat,write,fcntl,close",
                    "-e",
                    "inject=write:error=EIO:when=1"};
  StartedRun run(dir.path(), launch);
  const std::optional<int> status = run.wait_for_end(20000);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 57) << *status;
  EXPECT_EQ(dir.read("TARGET.TXT"), long_lines);
  EXPECT_EQ(support::names_in(dir.path()), (std::set<std::string>{"KOSLAN.CFG", "TARGET.TXT"}));
  EXPECT_EQ(standard_numbers_taken(support::read_file(logs / "trace")), "");
}

const ClosedRow kClosed[] = {
    {"Input", {0}},
    {"Output", {1}},
    {"Errors", {2}},
    {"InputAndOutput", {0, 1}},
    {"InputAndErrors", {0, 2}},
    {"OutputAndErrors", {1, 2}},
    {"AllThree", {0, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Standard, ClosedStreams, ::testing::ValuesIn(kClosed),
                         [](const ::testing::TestParamInfo<ClosedRow>& info) {
                           return std::string(info.param.name);
                         });

// --- a break request while the keyboard device waits for keys ---

struct KeyStopRow {
  const char* name;
  void (*stop)(support::PtySession& session);
  int signal;
  bool terminal_stays;  // the terminal is still there to answer the prompt and be compared
};

class KeyboardWait : public ::testing::TestWithParam<KeyStopRow> {};

TEST_P(KeyboardWait, EndsTheRunAsABreakWithTheTerminalPutBack) {
  const KeyStopRow& row = GetParam();
  support::TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nKYBD:\r\n");
  support::PtySession session(dir.path());
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll)) << "the run does not wait for keys";
  const long before = session.voluntary_switches();
  session.type("lin");
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll, before)) << "the keys ended the wait";
  row.stop(session);
  if (row.terminal_stays) {
    ASSERT_TRUE(session.read_until("Hit any key to return to system"));
    ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
    session.type("q");
  }
  const support::PtyExit exit = session.wait_for_exit();
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.signal, row.signal) << "status " << exit.status;
  if (row.terminal_stays) {
    EXPECT_NE(session.shown().find("*Break*"), std::string::npos) << session.shown();
    EXPECT_TRUE(support::same_modes(session.modes_before(), session.modes_now()));
  }
  EXPECT_EQ(support::names_in(dir.path()), std::set<std::string>{"KOSLAN.CFG"});
}

const KeyStopRow kKeyStops[] = {
    {"Sigterm", [](support::PtySession& s) { s.signal(SIGTERM); }, SIGTERM, true},
    {"Sighup", [](support::PtySession& s) { s.signal(SIGHUP); }, SIGHUP, true},
    {"CtrlC", [](support::PtySession& s) { s.type("\x03"); }, SIGINT, true},
    {"TerminalGone", [](support::PtySession& s) { s.hang_up(); }, SIGHUP, false},
};

INSTANTIATE_TEST_SUITE_P(Breaks, KeyboardWait, ::testing::ValuesIn(kKeyStops),
                         [](const ::testing::TestParamInfo<KeyStopRow>& info) {
                           return std::string(info.param.name);
                         });

// SIGINT from outside while the closing prompt waits ends that wait as Ctrl+C there would,
// instead of leaving the wait to spin on a request it never takes.
TEST(PromptWait, SigintEndsItAsCtrlCWould) {
  support::TempDir dir;
  support::PtySession session(dir.path());
  ASSERT_TRUE(session.read_until("Hit any key to return to system"));
  ASSERT_TRUE(session.wait_until_sleeping_in(SYS_ppoll));
  session.signal(SIGINT);
  const support::PtyExit exit = session.wait_for_exit(kEndWithinMs);
  ASSERT_TRUE(exit.ended) << "the prompt still waits";
  EXPECT_EQ(exit.status, 53);
  EXPECT_TRUE(support::same_modes(session.modes_before(), session.modes_now()));
}

}  // namespace
