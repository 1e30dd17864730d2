// The waits for another run's lock and the shared lock every read takes, against locks the test
// holds on a real file through descriptors of its own.
#include "host/posix/locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/posix/signals.h"
#include "support/temp_dir.h"

namespace {

using host::posix::LockWait;
using host::posix::Signals;

class LockedFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("T.TXT", "line\r\n"); }
  void TearDown() override {
    for (int fd : opened_) ::close(fd);
  }

  // A descriptor of its own on the file: flock locks belong to the open file, so that two of
  // them in one process hold locks against each other as two runs do.
  int open_file(int flags = O_RDONLY) {
    const int fd = ::open((dir_ / "T.TXT").c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    opened_.push_back(fd);
    return fd;
  }

  // Whether another descriptor could take `operation` now: what the lock on the file keeps out.
  bool another_may_take(int operation) {
    const int other = open_file();
    const bool taken = ::flock(other, operation | LOCK_NB) == 0;
    ::flock(other, LOCK_UN);
    return taken;
  }

  support::TempDir dir_;
  std::vector<int> opened_;
};

TEST_F(LockedFile, AFreeFileIsLockedAtOnceAndTheLockKeepsOthersOut) {
  const struct {
    const char* name;
    int operation;
    bool shared_kept_out;
  } rows[] = {{"exclusive", LOCK_EX, true}, {"shared", LOCK_SH, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = open_file();
    EXPECT_EQ(host::posix::wait_for_lock(fd, row.operation), LockWait::held);
    EXPECT_FALSE(another_may_take(LOCK_EX));
    EXPECT_EQ(another_may_take(LOCK_SH), !row.shared_kept_out);
    ::flock(fd, LOCK_UN);
  }
}

TEST_F(LockedFile, ALockAnotherRunHoldsIsTakenOnceThatRunLetsGo) {
  const int holder = open_file();
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::atomic<bool> let_go{false};
  std::thread other_run([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    let_go = true;
    ::flock(holder, LOCK_UN);
  });
  const int fd = open_file();
  const LockWait wait = host::posix::wait_for_lock(fd, LOCK_EX);
  const bool after_let_go = let_go;
  other_run.join();
  EXPECT_EQ(wait, LockWait::held);
  EXPECT_TRUE(after_let_go) << "the lock was reported taken while the other run held it";
  EXPECT_FALSE(another_may_take(LOCK_SH));
}

TEST_F(LockedFile, ALockHeldForTheWholeWaitIsBusy) {
  const int holder = open_file();
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const int fd = open_file();
  errno = 0;
  EXPECT_EQ(host::posix::wait_for_lock(fd, LOCK_SH), LockWait::busy);
  EXPECT_EQ(errno, EWOULDBLOCK);
}

// A descriptor that names the file without opening it holds no lock: the answer comes at once.
TEST_F(LockedFile, ADescriptorThatCanHoldNoLockIsUnsupported) {
  const int holder = open_file();
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const int path_only = open_file(O_PATH);
  EXPECT_EQ(host::posix::wait_for_lock(path_only, LOCK_EX), LockWait::unsupported);
}

TEST_F(LockedFile, ABreakPendingOrArrivingCutsTheWaitShort) {
  const int holder = open_file();
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  Signals signals;
  signals.catch_ending();
  {
    SCOPED_TRACE("pending before the wait");
    ::raise(SIGTERM);
    EXPECT_EQ(host::posix::wait_for_lock(open_file(), LOCK_EX), LockWait::cut_short);
    EXPECT_EQ(Signals::take_terminate(), SIGTERM);
  }
  {
    SCOPED_TRACE("arriving during the wait");
    const pthread_t waiting = ::pthread_self();
    std::thread breaker([waiting] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::pthread_kill(waiting, SIGHUP);
    });
    const LockWait wait = host::posix::wait_for_lock(open_file(), LOCK_EX);
    breaker.join();
    EXPECT_EQ(wait, LockWait::cut_short);
    EXPECT_EQ(Signals::take_terminate(), SIGHUP);
  }
}

TEST_F(LockedFile, AReadHoldsASharedLockThatKeepsACommitOutAndLetsOtherReadersIn) {
  const int other_reader = open_file();
  ASSERT_EQ(::flock(other_reader, LOCK_SH), 0);
  const int fd = open_file();
  EXPECT_TRUE(host::posix::hold_for_reading(fd));
  ::flock(other_reader, LOCK_UN);
  EXPECT_FALSE(another_may_take(LOCK_EX)) << "the read holds no lock";
  EXPECT_TRUE(another_may_take(LOCK_SH));
}

TEST_F(LockedFile, AReadWaitsForACommitToEnd) {
  const int committing = open_file();
  ASSERT_EQ(::flock(committing, LOCK_EX), 0);
  std::atomic<bool> ended{false};
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ended = true;
    ::flock(committing, LOCK_UN);
  });
  const int fd = open_file();
  const bool read = host::posix::hold_for_reading(fd);
  const bool after_commit = ended;
  commit.join();
  EXPECT_TRUE(read);
  EXPECT_TRUE(after_commit) << "the read went on during the commit";
  EXPECT_FALSE(another_may_take(LOCK_EX));
}

// A file another process keeps locked (not a run's commit, which ends in milliseconds) is read
// without a lock rather than never.
TEST_F(LockedFile, AFileLockedForTheWholeWaitIsReadWithoutALock) {
  const int holder = open_file();
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const int fd = open_file();
  EXPECT_TRUE(host::posix::hold_for_reading(fd));
  ::flock(holder, LOCK_UN);
  EXPECT_TRUE(another_may_take(LOCK_EX)) << "the read took a lock after all";
}

TEST_F(LockedFile, ABreakDuringTheReadsWaitEndsTheRead) {
  const int holder = open_file();
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  Signals signals;
  signals.catch_ending();
  ::raise(SIGTERM);
  const bool read = host::posix::hold_for_reading(open_file());
  Signals::take_terminate();
  EXPECT_FALSE(read);
}

}  // namespace
