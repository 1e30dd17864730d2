// The known way lends the very directory it keeps, and lets go of it before that directory is
// locked: the lock then ends with its holder's close, whatever else the run keeps open.
#include "host/posix/known_way.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/posix/path_walk.h"
#include "support/temp_dir.h"

namespace {

using host::posix::KnownWay;
using host::posix::open_way;
using host::posix::Way;

// Whether another open description of `directory` can take its lock at once.
bool lock_is_free(const std::string& directory) {
  const int other = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(other, 0) << std::strerror(errno);
  const bool free = ::flock(other, LOCK_EX | LOCK_NB) == 0;
  ::close(other);
  return free;
}

class KnownWayTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((base_ / "d").c_str(), 0755), 0);
    Way first;
    ASSERT_TRUE(open_way(base_ / "d/a", first, &known_)) << std::strerror(errno);
    kept_ = first.directory.get();
    keepable_ = host::posix::chosen_by_run_only(first.steering);
  }
  support::TempDir base_;
  KnownWay known_;
  int kept_ = -1;  // the descriptor of d the first walk reached
  bool keepable_ = false;
};

TEST_F(KnownWayTree, TheNextNameInTheDirectoryGetsThatVeryDescriptor) {
  if (!keepable_) {
    GTEST_SKIP() << base_.path() << " lies below a directory others may steer: nothing is kept";
  }
  Way next;
  ASSERT_TRUE(open_way(base_ / "d/b", next, &known_));
  EXPECT_EQ(next.directory.get(), kept_);
  EXPECT_EQ(next.name, "b");
  EXPECT_EQ(next.place, base_ / "d");
}

// Whether the way handed over is the kept one alone or still shared by another way of the run,
// the descriptor the target's home takes holds a lock that ends with its close.
TEST_F(KnownWayTree, TheDirectoryGivenForLockingSharesItsLockWithNothingKept) {
  for (const bool other_way_alive : {false, true}) {
    SCOPED_TRACE(other_way_alive ? "another way still holds it" : "held by the target alone");
    Way other;
    if (other_way_alive) {
      ASSERT_TRUE(open_way(base_ / "d/c", other, &known_));
    }
    Way target;
    ASSERT_TRUE(open_way(base_ / "d/a", target, &known_));
    known_.give(target);
    EXPECT_EQ(target.directory.shared(), other_way_alive);
    const int home = target.directory.release();
    ASSERT_GE(home, 0);
    ASSERT_EQ(::flock(home, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    EXPECT_FALSE(lock_is_free(base_ / "d"));
    ::close(home);
    EXPECT_TRUE(lock_is_free(base_ / "d")) << "the lock outlived the close of its holder";
    // The next opening walks anew, and what it reaches is kept again.
    Way again;
    ASSERT_TRUE(open_way(base_ / "d/a", again, &known_));
  }
}

}  // namespace
