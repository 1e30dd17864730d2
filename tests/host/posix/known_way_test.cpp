// The known way lends the very directory it keeps, and lets go of it before that directory is
// locked: the lock then ends with its holder's close, whatever else the run keeps open. A path
// below the kept directory goes on from it. The kept directory moved away by the run itself
// shows which openings went on from it (they find what the moved one holds) and which walked anew.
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

// The inode of the directory a way holds.
ino_t inode_held(const Way& way) {
  struct stat held {};
  EXPECT_EQ(::fstat(way.directory.get(), &held), 0);
  return held.st_ino;
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// A tree in `root` whose d is kept by `known`, then moved away by the run's own user, another d
// taking its name: d/e and d/g live on as moved/e and moved/g; the new d (once h) holds another
// e/f.
void keep_and_move(const std::string& root, KnownWay& known) {
  for (const char* name : {"", "/d", "/d/e", "/d/e/f", "/d/g", "/h", "/h/e", "/h/e/f"}) {
    ASSERT_EQ(::mkdir((root + name).c_str(), 0755), 0) << name;
  }
  ASSERT_EQ(::symlink("e/f", (root + "/d/to_f").c_str()), 0);
  // Read once d is h: it leads into h's e.
  ASSERT_EQ(::symlink((root + "/d/e").c_str(), (root + "/d/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("../g", (root + "/d/e/up").c_str()), 0);
  Way kept;
  ASSERT_TRUE(open_way(root + "/d/a", kept, &known)) << std::strerror(errno);
  ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/moved").c_str()), 0);
  ASSERT_EQ(::rename((root + "/h").c_str(), (root + "/d").c_str()), 0);
}

TEST_F(KnownWayTree, APathBelowTheKeptDirectoryGoesOnFromItAndOneThatGoesUpWalksAnew) {
  if (!keepable_) GTEST_SKIP() << base_.path() << " lies below a directory others may steer";
  const struct {
    const char* name;
    std::string below;  // the path below the tree's root
    std::string held;   // the directory the way ends in, below the root
    std::string place;  // the path it tells for an explanation, below the root
  } rows[] = {
      {"the kept directory itself", "d/x", "moved", "d"},
      {"one name below", "d/e/x", "moved/e", "d/e"},
      {"two names below", "d/e/f/x", "moved/e/f", "d/e/f"},
      {"dot names below", "d/./e/./x", "moved/e", "d/e"},
      {"a link below, followed from where it lies", "d/to_f/x", "moved/e/f", "d/e/f"},
      {"an absolute link below, followed from the top", "d/absolute/f/x", "d/e/f", "d/e/f"},
      {"a link that goes up from below", "d/e/up/x", "moved/g", "d/g"},
      {"dot dot below: walked anew", "d/e/../e/f/x", "d/e/f", "d/e/f"},
      {"a path that only begins like it: walked anew", "dx/x", "", ""},
  };
  int tree = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = base_ / ("tree" + std::to_string(++tree));
    KnownWay known;
    keep_and_move(root, known);
    Way way;
    if (row.held.empty()) {
      EXPECT_FALSE(open_way(root + "/" + row.below, way, &known));
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    ASSERT_TRUE(open_way(root + "/" + row.below, way, &known)) << std::strerror(errno);
    EXPECT_EQ(inode_held(way), inode_of(root + "/" + row.held));
    EXPECT_EQ(way.place, root + "/" + row.place);
    EXPECT_EQ(way.name, "x");
    // What it reached is kept in turn: the next name by the same leading part gets that very
    // descriptor.
    std::string beside = root + "/" + row.below;
    beside.back() = 'y';
    Way next;
    ASSERT_TRUE(open_way(beside, next, &known));
    EXPECT_EQ(next.directory.get(), way.directory.get());
  }
}

TEST_F(KnownWayTree, AnOpeningSteeredFromItsStartWalksAnew) {
  ASSERT_EQ(::rename((base_ / "d").c_str(), (base_ / "moved").c_str()), 0);
  ASSERT_EQ(::mkdir((base_ / "d").c_str(), 0755), 0);
  Way way;
  host::Steerer chooser;
  chooser.users = {4711};
  chooser.through = "the settings file may be changed by";
  way.steering.steerers.push_back(chooser);
  ASSERT_TRUE(open_way(base_ / "d/x", way, &known_));
  EXPECT_EQ(inode_held(way), inode_of(base_ / "d"));
}

// Who may change a directory below the kept one steers the rest, as on a walk from the top.
TEST_F(KnownWayTree, AnotherUsersDirectoryBelowTheKeptOneSteersTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory to another user";
  if (!keepable_) GTEST_SKIP() << base_.path() << " lies below a directory others may steer";
  constexpr uid_t kOther = 4711;
  ASSERT_EQ(::mkdir((base_ / "d/e").c_str(), 0755), 0);
  ASSERT_EQ(::chown((base_ / "d/e").c_str(), kOther, 0), 0);
  ASSERT_EQ(::mkdir((base_ / "d/e/f").c_str(), 0755), 0);
  Way way;
  ASSERT_TRUE(open_way(base_ / "d/e/f/x", way, &known_));
  ASSERT_EQ(way.steering.steerers.size(), 1u);
  EXPECT_EQ(way.steering.steerers[0].users, std::vector<std::uint32_t>{kOther});
  EXPECT_EQ(way.steering.steerers[0].through, base_ / "d/e" + " may be changed by");
  // A way someone else could have chosen is not kept: the next opening there walks anew.
  EXPECT_NE(known_.leading(), base_ / "d/e/f/");
}

}  // namespace
