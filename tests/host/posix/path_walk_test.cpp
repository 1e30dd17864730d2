// The walk on a scratch tree: links, "..", loops, another user's directory, a name in another
// case, and what a sticky directory tells. The kernel's own lookup of the same path is the
// measure where the walk promises to do as it does.
#include "host/posix/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/posix/file_opening.h"
#include "host/posix/path_names.h"
#include "host/posix/target_opening.h"
#include "support/temp_dir.h"

namespace {

using host::Steering;
using host::posix::Located;
using host::posix::NameFinding;
using host::posix::open_walking;
using host::posix::open_way;
using host::posix::OpeningRule;
using host::posix::Way;

// The result of opening `path` through the walk: the inode opened, or the errno.
struct Opened {
  ino_t inode = 0;
  int error = 0;
  Steering steering;
};

Opened walk_open(const std::string& path, const OpeningRule& rule = {}, Steering steering = {}) {
  Opened opened;
  struct stat info {};
  const int fd = open_walking(path, O_RDONLY | O_CLOEXEC, rule, steering, info);
  opened.error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    opened.inode = status.st_ino;
    ::close(fd);
  }
  opened.steering = std::move(steering);
  return opened;
}

// What the kernel's own open of `path` gives: 0 or the errno.
int kernel_open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class WalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((base_ / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base_ / "c").c_str(), 0755), 0);
    base_.write("c/f", "content");
  }
  void link(const std::string& text, const std::string& name) {
    ASSERT_EQ(::symlink(text.c_str(), (base_ / name).c_str()), 0) << name;
  }
  // A chain of `count` links l1 -> l2 -> ... -> the text `end`; the path of its first link.
  std::string chain(int count, const std::string& end, const std::string& prefix = "l") {
    for (int i = 1; i <= count; ++i) {
      link(i == count ? end : prefix + std::to_string(i + 1), prefix + std::to_string(i));
    }
    return base_ / (prefix + "1");
  }
  support::TempDir base_;
};

TEST_F(WalkTree, LinksAndDotDotLeadWhereTheKernelsLookupLeads) {
  link("../c", "a/up");
  link(base_ / "c", "a/absolute");
  link("c/f", "last");
  link("a/up", "through");
  const struct {
    const char* name;
    std::string path;
  } rows[] = {
      {"a relative link on the way", base_ / "a/up/f"},
      {"an absolute link on the way", base_ / "a/absolute/f"},
      {"a link at the last name", base_ / "last"},
      {"a link to a link on the way", base_ / "through/f"},
      {"dot dot", base_ / "a/../c/f"},
      {"dot and doubled slashes", base_ / "a/.//..//c/./f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Opened opened = walk_open(row.path);
    EXPECT_EQ(opened.error, 0);
    EXPECT_EQ(opened.inode, inode_of(base_ / "c/f"));
  }
}

TEST_F(WalkTree, TheWayEndsInTheDirectoryThatHoldsTheLastName) {
  link("../c", "a/up");
  const struct {
    const char* name;
    std::string path;
    std::string place;
    std::string last;
  } rows[] = {
      {"a name in a directory", base_ / "a/up/f", base_ / "c", "f"},
      {"a path ending in a slash", base_ / "a/", base_ / "a", "."},
      {"a path ending in dot dot", base_ / "a/..", base_.path(), "."},
      {"dot dot back up to the root", "/etc/../etc", "/", "etc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Way way;
    ASSERT_TRUE(open_way(row.path, way)) << std::strerror(errno);
    EXPECT_EQ(way.place, row.place);
    EXPECT_EQ(way.name, row.last);
    struct stat held {};
    ASSERT_EQ(::fstat(way.directory.get(), &held), 0);
    EXPECT_EQ(held.st_ino, inode_of(row.place));
  }
}

// One budget of 40 links serves the whole lookup, the last name's links included, as the
// kernel's own lookup (and so `cat`) counts them.
TEST_F(WalkTree, ALookupFollowsFortyLinksInAllAndFailsAtTheFortyFirstAsTheKernelDoes) {
  const std::string forty = chain(40, base_ / "c/f", "x");
  const std::string forty_one = chain(41, base_ / "c/f", "y");
  // 25 links to reach the directory, then 25 at the last name: 50 in one lookup.
  link(base_ / "c", "d25");
  chain(24, base_ / "d25", "dir");
  link(base_ / "c/f", "c/f25");
  for (int i = 1; i < 25; ++i) {
    link(i == 24 ? "f25" : "g" + std::to_string(i + 1), "c/g" + std::to_string(i));
  }
  link("./l", "l");
  const struct {
    const char* name;
    std::string path;
    int error;
  } rows[] = {
      {"forty links", forty, 0},
      {"forty one links", forty_one, ELOOP},
      {"twenty five on the way and twenty five at the end", base_ / "dir1/g1", ELOOP},
      {"a link to itself", base_ / "l", ELOOP},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kernel_open(row.path), row.error) << "the kernel's own lookup";
    EXPECT_EQ(walk_open(row.path).error, row.error);
  }
}

TEST_F(WalkTree, ANameInAnotherCaseIsAnotherName) {
  EXPECT_EQ(walk_open(base_ / "C/f").error, ENOENT);
  EXPECT_EQ(walk_open(base_ / "c/F").error, ENOENT);
}

// With a finding, the names after its first `exact` are found in any case; where the way ends
// short, the finding tells where and why, its names as stored.
TEST_F(WalkTree, WithAFindingTheNamesAreFoundInAnyCaseAndAShortWayTellsWhere) {
  ASSERT_EQ(::mkdir((base_ / "c/Sub").c_str(), 0755), 0);
  base_.write("c/Sub/Low.txt", "x");
  link("Sub", "c/Up");  // a link's text is followed as spelled
  link("SUB", "c/Wrong");
  const std::size_t exact = host::posix::names_of(base_.path()).size();
  const struct {
    const char* name;
    std::string below;
    Located::Status status;
    std::string path;  // the file found, or where the way ended
  } rows[] = {
      {"every name in another case", "C/SUB/LOW.TXT", Located::Status::found, "c/Sub/Low.txt"},
      {"through a link", "C/UP/low.TXT", Located::Status::found, "c/Up/Low.txt"},
      {"a link whose text is in another case", "c/wrong/Low.txt",
       Located::Status::missing_directory, "c/Wrong"},
      {"a missing directory", "c/none/Low.txt", Located::Status::missing_directory, "c/none"},
      {"a missing last name", "c/sub/NONE.TXT", Located::Status::missing_file, "c/Sub/NONE.TXT"},
      {"a file on the way", "C/F/x", Located::Status::missing_directory, "c/f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NameFinding finding;
    finding.exact = exact;
    Way way;
    way.finding = &finding;
    struct stat info {};
    int fd = -1;
    if (open_way(base_ / row.below, way)) {
      fd = host::posix::open_last(way, O_RDONLY | O_CLOEXEC, {}, info);
      if (fd < 0 && host::posix::find_in_any_case(way, errno, info)) {
        fd = host::posix::open_last(way, O_RDONLY | O_CLOEXEC, {}, info);
      }
    }
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(finding.stopped.status, row.status);
    if (row.status == Located::Status::found) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(finding.path(), base_ / row.path);
    } else {
      EXPECT_LT(fd, 0);
      EXPECT_EQ(finding.stopped.path, base_ / row.path);
    }
  }
  // Without a finding every name is looked up as spelled.
  Way exact_way;
  EXPECT_FALSE(open_way(base_ / "C/SUB/x", exact_way));
  EXPECT_EQ(errno, ENOENT);
}

// The target opened for writing finds its name in another case too, and its directory is the
// one that holds the name as stored.
TEST_F(WalkTree, ATargetOpenedForWritingFindsItsNameInAnotherCase) {
  base_.write("c/low.txt", "x");
  NameFinding finding;
  finding.exact = host::posix::names_of(base_.path()).size();
  host::posix::TargetOpenings targets;
  host::posix::FileIdentity identity;
  Steering steering;
  const int fd = targets.open(base_ / "C/LOW.TXT", O_WRONLY | O_CLOEXEC, identity, steering, {},
                              nullptr, &finding);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(finding.path(), base_ / "c/low.txt");
  EXPECT_EQ(identity.inode, inode_of(base_ / "c/low.txt"));
  const std::optional<host::posix::TargetOpenings::Target> target = targets.take(fd);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->name, "low.txt");
  host::posix::close_home(target->home.directory, target->home.lock);
  ::close(fd);
}

TEST_F(WalkTree, AFileOnTheWayIsNotADirectory) {
  EXPECT_EQ(walk_open(base_ / "c/f/g").error, ENOTDIR);
  link("f", "c/to_file");
  EXPECT_EQ(walk_open(base_ / "c/to_file/g").error, ENOTDIR);
}

// Another user's directory and link on the way steer the rest of it; a directory a steerer may
// not search is refused where the rule holds to it, before anything in it is opened.
TEST_F(WalkTree, AnotherUsersDirectoryOrLinkOnTheWaySteersTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  constexpr uid_t kOther = 4711;
  ASSERT_EQ(::chown((base_ / "a").c_str(), kOther, 0), 0);
  ASSERT_EQ(::mkdir((base_ / "a/b").c_str(), 0755), 0);
  base_.write("a/b/f", "x");
  link("c", "ln");
  ASSERT_EQ(::lchown((base_ / "ln").c_str(), kOther, 0), 0);

  const Opened in_directory = walk_open(base_ / "a/b/f");
  ASSERT_EQ(in_directory.error, 0);
  ASSERT_EQ(in_directory.steering.steerers.size(), 1u);
  EXPECT_EQ(in_directory.steering.steerers[0].users, std::vector<std::uint32_t>{kOther});
  EXPECT_EQ(in_directory.steering.steerers[0].through, base_ / "a" + " may be changed by");

  const Opened through_link = walk_open(base_ / "ln/f");
  ASSERT_EQ(through_link.error, 0);
  ASSERT_EQ(through_link.steering.steerers.size(), 1u);
  EXPECT_EQ(through_link.steering.steerers[0].through,
            "the link " + (base_ / "ln") + " is owned by");

  // User 4711 may not search c/closed (root's, 0700): the rule refuses, nothing in it opened.
  ASSERT_EQ(::mkdir((base_ / "c/closed").c_str(), 0700), 0);
  base_.write("c/closed/f", "x");
  const OpeningRule none_may_steer = [](const Steering& s) { return s.steerers.empty(); };
  const Opened refused = walk_open(base_ / "ln/closed/f", none_may_steer);
  EXPECT_EQ(refused.error, EWOULDBLOCK);
  EXPECT_EQ(refused.steering.refusal, "the link " + (base_ / "ln") +
                                          " is owned by user 4711, who may not search " +
                                          (base_ / "c/closed"));
}

// A sticky directory that others may write lets them make new names there, second names of
// someone else's file among them: it is not closed. One only root may write is.
TEST_F(WalkTree, OnlyADirectoryNoOneElseMayMakeNamesInIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for root's own directories";
  const struct {
    const char* name;
    mode_t mode;
    bool closed;
  } rows[] = {
      {"root's 0755", 0755, true},
      {"root's 1755", 01755, true},
      {"root's 1777", 01777, false},
      {"root's 0777", 0777, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chmod((base_ / "c").c_str(), row.mode), 0);
    Way way;
    ASSERT_TRUE(open_way(base_ / "c/f", way));
    EXPECT_EQ(way.closed, row.closed);
  }
}

}  // namespace
