// The built binary on a file system that ends a read before the size the target reported at
// its opening (strace answers one read of the target with 0 bytes): the run fails with 57
// "Device I/O error" and the target keeps its bytes, where it once took the short read for the
// end of the file (and gave line 52 a line end it never had). A target that another program
// cuts while the run reads it ends where its data ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

// 60 lines of 69 bytes: "x", 66 digits, CR LF (4140 bytes, line 52 from byte 3519 to 3588).
std::string long_lines() {
  std::string text;
  for (int k = 1; k <= 60; ++k) {
    char line[80];
    std::snprintf(line, sizeof line, "x%066d\r\n", k);
    text += line;
  }
  return text;
}

const std::string kOld = long_lines();

// The number of the read (counting read calls only) that reads the target's `block`-th block
// of 512 bytes (from 1), in a traced run of the binary in `directory`.
int read_of_block(const std::string& directory, int block) {
  support::TempDir traces;
  support::RunOptions options;
  options.wrapper = {"strace", "-o", traces / "trace", "-e", "trace=openat,read"};
  support::run_koslan2(directory, options);
  const std::string trace = support::read_file(traces / "trace");
  int reads = 0;
  int opened_at = -1;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (line.rfind("openat(", 0) == 0 && line.find("\"T.TXT\", O_RDONLY") != std::string::npos) {
      opened_at = reads;
    }
    if (line.rfind("read(", 0) == 0) ++reads;
  }
  return opened_at < 0 ? 0 : opened_at + block;
}

class ShortRead : public testing::Test {
 protected:
  void SetUp() override {
    if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
    dir.write("KOSLAN.CFG", "NEW\r\nT.TXT\r\n");
    dir.write("T.TXT", kOld);
  }
  support::RunResult run_with(const std::string& injection) {
    support::RunOptions options;
    options.wrapper = {"strace", "-o", "/dev/null", "-e", "trace=read", "-e", injection};
    return support::run_koslan2(dir.path(), options);
  }
  support::TempDir dir;
};

TEST_F(ShortRead, OfTheBlockHoldingLine52FailsWithADeviceErrorAndLeavesTheTarget) {
  const int when = read_of_block(dir.path(), 8);  // bytes 3584 to 4095: the end of line 52
  dir.write("T.TXT", kOld);
  ASSERT_GT(when, 0);
  const support::RunResult run = run_with("inject=read:retval=0:when=" + std::to_string(when));
  EXPECT_EQ(run.status, 57);
  EXPECT_EQ(
      run.output,
      "\r\nDevice I/O error in line No line number in module KOSLAN2  at address 1F3A:0279\r\n");
  EXPECT_EQ(dir.read("T.TXT"), kOld);
  EXPECT_EQ(support::leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(ShortRead, InTheMiddleFailsWithADeviceErrorAndLeavesTheTarget) {
  const int when = read_of_block(dir.path(), 3);  // bytes 1024 to 1535, from line 15 on
  dir.write("T.TXT", kOld);
  ASSERT_GT(when, 0);
  const support::RunResult run = run_with("inject=read:retval=0:when=" + std::to_string(when));
  EXPECT_EQ(run.status, 57);
  EXPECT_EQ(
      run.output,
      "\r\nDevice I/O error in line No line number in module KOSLAN2  at address 1F3A:0107\r\n");
  EXPECT_EQ(dir.read("T.TXT"), kOld);
}

// Cut to 600 bytes while the run waits in its second read: 8 whole lines and 48 bytes of line
// 9, then the end; line 10 is past the end of the file (step 16).
TEST_F(ShortRead, OfATargetCutMeanwhileIsTheEndOfItsData) {
  const int when = read_of_block(dir.path(), 2);
  dir.write("T.TXT", kOld);
  ASSERT_GT(when, 0);
  support::TempDir out;
  support::SpawnOptions options;
  options.output = out / "stdout";
  options.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=read",
                     "-e",
                     "inject=read:delay_enter=3000000:when=" + std::to_string(when)};
  const pid_t run = support::spawn_koslan2(dir.path(), options);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(::truncate((dir / "T.TXT").c_str(), 600), 0);
  const int status = support::wait_for(run);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 62);
  EXPECT_EQ(out.read("stdout"),
            "\r\nInput past end of file in line No line number in module KOSLAN2  at address "
            "1F3A:00D5\r\n");
  EXPECT_EQ(dir.read("T.TXT"), kOld.substr(0, 600));
}

// A run that had to wait for another run's commit on the target judges its end by the file as
// that commit left it (here rewritten with the same bytes, so with new times): a short read is
// still a device error, not taken for an end brought about by the commit.
TEST_F(ShortRead, AfterAWaitForACommitIsJudgedByTheFileTheCommitLeft) {
  const int when = read_of_block(dir.path(), 3);
  dir.write("T.TXT", kOld);
  ASSERT_GT(when, 0);
  const int committing = ::open((dir / "T.TXT").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(committing, 0);
  ASSERT_EQ(::flock(committing, LOCK_EX), 0);
  support::TempDir out;
  support::SpawnOptions options;
  options.output = out / "stdout";
  options.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=read",
                     "-e",
                     "inject=read:retval=0:when=" + std::to_string(when)};
  const pid_t run = support::spawn_koslan2(dir.path(), options);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a new time of the last write
  ASSERT_EQ(::pwrite(committing, kOld.data(), kOld.size(), 0), static_cast<ssize_t>(kOld.size()));
  ::close(committing);  // the lock goes with it
  const int status = support::wait_for(run);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 57);
  EXPECT_EQ(
      out.read("stdout"),
      "\r\nDevice I/O error in line No line number in module KOSLAN2  at address 1F3A:0107\r\n");
  EXPECT_EQ(dir.read("T.TXT"), kOld);
}

// A file of the kernel's sysfs reports 4096 bytes whatever it holds: its data ends where the
// read finds the end, and a file of one line is one of too few lines (62), no device error.
TEST(KernelFileAsTarget, EndsWhereItsDataEnds) {
  const char* const kFile = "/sys/kernel/mm/ksm/run";
  struct stat info {};
  if (::stat("/sys/kernel", &info) != 0) {
    GTEST_SKIP() << "sysfs is not mounted on /sys (in a chroot: mount -t sysfs sysfs /sys)";
  }
  if (::stat(kFile, &info) != 0 || info.st_size == 0) {
    GTEST_SKIP() << kFile << " is missing or reports no size (a kernel built without KSM)";
  }
  support::TempDir dir;
  dir.write("KOSLAN.CFG", std::string("NEW\r\n") + kFile + "\r\n");
  const support::RunResult run = support::run_koslan2(dir.path());
  EXPECT_EQ(run.status, 62);
  EXPECT_EQ(run.output,
            "\r\nInput past end of file in line No line number in module KOSLAN2  at address "
            "1F3A:0085\r\n");
}

}  // namespace
