// The last step of the guarded rewrite of the built binary under double faults and
// interrupted calls, and a run waiting for the lock of its target's directory: the old
// content is removed only when the run succeeds, an interrupted call is made again, and a
// wait for another run ends in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/messages.h"
#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/sim_run.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using support::TempDir;

const std::string kOld = support::numbered_lines(60);
const std::string kNew = support::expected_rewrite("NEW");

// A directory with KOSLAN.CFG naming target.txt, a target of 60 numbered lines, mode 0640.
struct Scene {
  explicit Scene(const std::string& target_name = "target.txt") : target(target_name) {
    dir.write("KOSLAN.CFG", "NEW\r\n" + target + "\r\n");
    dir.write(target, kOld);
    ::chmod((dir / target).c_str(), 0640);
  }
  // The directory and its files go to nobody, the directory with `mode`.
  void give_to_nobody(mode_t mode) const {
    const support::Identity nobody = support::user("nobody");
    for (const std::string& name : {std::string("KOSLAN.CFG"), target}) {
      EXPECT_EQ(::chown((dir / name).c_str(), nobody.uid, nobody.gid), 0);
    }
    EXPECT_EQ(::chown(dir.path().c_str(), nobody.uid, nobody.gid), 0);
    ::chmod(dir.path().c_str(), mode);
  }
  // The temporary files left, and what each holds.
  std::vector<std::string> left_contents() const {
    std::vector<std::string> contents;
    for (const std::string& name : support::leftovers(dir.path())) {
      contents.push_back(dir.read(name));
    }
    return contents;
  }

  TempDir dir;
  std::string target;
};

std::vector<std::string> injected(const std::vector<const char*>& injections) {
  std::vector<std::string> wrapper = {"strace", "-o", "/dev/null"};
  for (const char* injection : injections) {
    wrapper.push_back("-e");
    wrapper.push_back(std::string("inject=") + injection);
  }
  return wrapper;
}

// --- double faults in the last step ---

enum class Left {
  the_old_target,                        // target old, nothing left
  the_new_target_and_the_old_one_aside,  // target new, one .KOSLAN-* file holding the old
  the_new_target_only,                   // target new, the old content gone
};

struct DoubleFault {
  const char* name;
  std::vector<const char*> injections;
  Left left;
};

void PrintTo(const DoubleFault& row, std::ostream* out) {
  *out << row.name;
}

class LastStepDoubleFault : public testing::TestWithParam<DoubleFault> {};

TEST_P(LastStepDoubleFault, ReportsTheFailureAndRemovesTheOldContentOnlyWhereItIsGoneAlready) {
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  Scene scene;
  support::RunOptions options;
  options.wrapper = injected(GetParam().injections);
  const support::RunResult run = support::run_koslan2(scene.dir.path(), options);
  EXPECT_EQ(run.status, messages::kDeviceIoError);
  EXPECT_EQ(run.output, support::report_at(messages::kDeviceIoError, 113));
  switch (GetParam().left) {
    case Left::the_old_target:
      EXPECT_EQ(scene.dir.read("target.txt"), kOld);
      EXPECT_EQ(scene.left_contents(), std::vector<std::string>{});
      break;
    case Left::the_new_target_and_the_old_one_aside:
      EXPECT_EQ(scene.dir.read("target.txt"), kNew);
      EXPECT_EQ(scene.left_contents(), std::vector<std::string>{kOld});
      break;
    case Left::the_new_target_only:
      EXPECT_EQ(scene.dir.read("target.txt"), kNew);
      EXPECT_EQ(scene.left_contents(), std::vector<std::string>{});
      break;
  }
}

const DoubleFault kDoubleFaults[] = {
    {"the_directory_flush_and_the_exchange_back_fail",
     {"fsync:error=EIO:when=2", "renameat2:error=EIO:when=2"},
     Left::the_new_target_and_the_old_one_aside},
    // The second name given to the old target goes again with the failed rename.
    {"without_exchange_the_rename_fails",
     {"renameat2:error=EINVAL:when=1", "renameat:error=EIO:when=1"},
     Left::the_old_target},
    {"without_exchange_the_directory_flush_fails",
     {"renameat2:error=EINVAL:when=1", "fsync:error=EIO:when=2"},
     Left::the_old_target},
    {"without_exchange_the_directory_flush_and_the_putting_back_fail",
     {"renameat2:error=EINVAL:when=1", "fsync:error=EIO:when=2", "renameat:error=EIO:when=2"},
     Left::the_new_target_and_the_old_one_aside},
    {"without_exchange_nor_hard_links_the_directory_flush_fails",
     {"renameat2:error=EINVAL:when=1", "linkat:error=EPERM:when=1", "fsync:error=EIO:when=2"},
     Left::the_new_target_only},
};

INSTANTIATE_TEST_SUITE_P(Faults, LastStepDoubleFault, testing::ValuesIn(kDoubleFaults),
                         [](const testing::TestParamInfo<DoubleFault>& info) {
                           return std::string(info.param.name);
                         });

// --- interrupted calls ---

struct Place {
  const char* name;
  bool write_only_directory;  // mode 0300, the run as nobody
};

void PrintTo(const Place& row, std::ostream* out) {
  *out << row.name;
}

class InterruptedCall : public testing::TestWithParam<Place> {};

// A call on a descriptor or a path, as opposed to the memory and thread calls of the run-time
// (a sanitizer's, for instance), which no signal interrupts.
bool on_a_file(const support::TracedCall& call) {
  const std::size_t paren = call.line.find('(');
  const std::string first = call.line.substr(paren + 1, 9);
  return first.rfind("AT_FDCWD", 0) == 0 || first[0] == '"' ||
         (std::isdigit(static_cast<unsigned char>(first[0])) != 0 &&
          first.find('<') != std::string::npos);
}

TEST_P(InterruptedCall, AtAnyCallOfTheRewriteIsMadeAgainAndTheRunCompletes) {
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  const bool write_only = GetParam().write_only_directory;
  if (write_only) SKIP_IF_MISSING(support::missing_other_user());
  const std::string target = write_only ? "TARGET.TXT" : "target.txt";
  support::RunOptions as_user;
  if (write_only) as_user.user = "nobody";
  std::vector<support::TracedCall> calls;
  {
    Scene clean(target);
    if (write_only) clean.give_to_nobody(0300);
    calls = support::rewrite_calls(clean.dir.path(), "/" + target, as_user);
    ::chmod(clean.dir.path().c_str(), 0755);
  }
  ASSERT_GT(calls.size(), 8u) << "the rewrite's calls were not found";
  for (const support::TracedCall& call : calls) {
    if (!on_a_file(call)) continue;
    SCOPED_TRACE("EINTR from " + call.line);
    Scene scene(target);
    if (write_only) scene.give_to_nobody(0300);
    support::RunOptions options = as_user;
    options.wrapper =
        injected({(call.name + ":error=EINTR:when=" + std::to_string(call.ordinal)).c_str()});
    const support::RunResult run = support::run_koslan2(scene.dir.path(), options);
    ::chmod(scene.dir.path().c_str(), 0755);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(scene.dir.read(target), kNew);
    struct stat info {};
    ASSERT_EQ(::stat((scene.dir / target).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
  }
}

const Place kPlaces[] = {
    {"in_an_ordinary_directory", false},
    {"in_a_write_only_directory", true},
};

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedCall, testing::ValuesIn(kPlaces),
                         [](const testing::TestParamInfo<Place>& info) {
                           return std::string(info.param.name);
                         });

// --- waiting for another run ---

// Holds the lock that a run replacing a file in `directory` takes.
class HeldLock {
 public:
  explicit HeldLock(const std::string& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool still_running(pid_t run) {
  int status = 0;
  return ::waitpid(run, &status, WNOHANG) == 0;
}

TEST(ReplacementWait, ARunWaitsWhileAnotherReplacesAFileInTheDirectoryThenCompletes) {
  Scene scene;
  HeldLock lock(scene.dir.path());
  const pid_t run = support::spawn_koslan2(scene.dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(still_running(run));
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
  lock.release();
  const int status = support::wait_for(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(scene.dir.read("target.txt"), kNew);
}

TEST(ReplacementWait, AnEndingSignalDuringTheWaitEndsTheRunAsABreakWithTheTargetUntouched) {
  Scene scene;
  HeldLock lock(scene.dir.path());
  TempDir out;
  support::SpawnOptions options;
  options.output = out / "stdout";
  const pid_t run = support::spawn_koslan2(scene.dir.path(), options);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(still_running(run));
  ::kill(run, SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  const int status = support::wait_for(run);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(out.read("stdout"), "*Break*");
  EXPECT_EQ(scene.dir.read("target.txt"), kOld);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

// Anyone who may read the directory can take its lock: held longer than the wait, it only ends
// the turn-taking, and the run completes.
TEST(ReplacementWait, ALockHeldLongerThanTenSecondsOnlyDelaysTheRun) {
  Scene scene;
  HeldLock lock(scene.dir.path());
  support::RunOptions options;
  options.timeout_seconds = 30;
  const support::RunResult run = support::run_koslan2(scene.dir.path(), options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(scene.dir.read("target.txt"), kNew);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

}  // namespace
