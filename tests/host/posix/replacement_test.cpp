// Whole replacement on real files, driven directly: the target is opened through the directory
// that holds it (following links one at a time), runs on one directory take turns, and a name
// that belongs to another run's temporary file is never a target.
#include "host/posix/replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/temporary_name.h"
#include "support/guard_scene.h"
#include "support/temp_dir.h"

namespace {

using host::posix::Replacements;
using support::TempDir;

// Neither O_CREAT nor O_TRUNC is among the flags, so opening a target cannot make or empty a file.
// O_NONBLOCK keeps the open from waiting on a pipe.
constexpr int kFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK;

// stat follows links, so this is the number of the file at their end. The tests compare numbers to
// tell a new file under the old name from the old file rewritten.
ino_t inode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Opens `path` for writing as the host does and replaces it with `bytes`; the host's own
// handle is closed before the commit, as the run closes it.
host::Fault replace(Replacements& replacements, const std::string& path, const std::string& bytes) {
  host::posix::FileIdentity mode;
  const int target = replacements.open_target(path, kFlags, mode);
  if (target < 0) return host::Fault::dos(host::DosError::file_not_found);
  host::Result<std::optional<host::Handle>> begun = replacements.begin(target, false);
  if (!begun.ok() || !begun.value) {
    replacements.forget(target);
    ::close(target);
    return begun.ok() ? host::Fault::dos(host::DosError::access_denied) : begun.fault;
  }
  EXPECT_EQ(::write(*begun.value, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  replacements.forget(target);
  ::close(target);
  return replacements.commit(*begun.value);
}

struct LinkCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> links;  // link name -> what it holds
  const char* real;                                        // the file the links lead to
};

// GoogleTest finds this by argument lookup and shows the case's name instead of the bytes of the
// struct.
void PrintTo(const LinkCase& row, std::ostream* out) {
  *out << row.name;
}

class ThroughLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(ThroughLinks, TheFileTheLinksLeadToIsReplacedAndTheLinksStay) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
  dir.write(GetParam().real, "old");
  for (const auto& [name, text] : GetParam().links) {
    std::string held = text;
    // ABS stands for the temporary directory, whose path is known only at run time: ABS/other/real
    // keeps /other/real after the directory's path.
    if (held.rfind("ABS/", 0) == 0) held = dir.path() + held.substr(3);
    ASSERT_EQ(::symlink(held.c_str(), (dir / name).c_str()), 0) << name;
  }
  const ino_t before = inode_of(dir / GetParam().real);
  Replacements replacements;
  EXPECT_FALSE(replace(replacements, dir / "target", "new"));
  EXPECT_EQ(dir.read(GetParam().real), "new");
  EXPECT_NE(inode_of(dir / GetParam().real), before) << "replaced as a whole";
  for (const auto& [name, text] : GetParam().links) {
    struct stat info {};
    // lstat looks at the link itself. A replacement made under the link's own name would have left
    // a regular file there.
    ASSERT_EQ(::lstat((dir / name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << name;
  }
  // The chain of links passes through all three directories, so each is searched for a temporary
  // file left behind.
  for (const char* folder : {".", "sub", "other"}) {
    EXPECT_EQ(support::leftovers(dir / folder), std::vector<std::string>{}) << folder;
  }
}

// A relative link is resolved from the directory that holds it, not from the one where the walk
// began. In the last case target leads to sub/hop, ../other/hop from sub is other/hop, and
// ../sub/real from other is sub/real.
const LinkCase kLinkCases[] = {
    {"a_link_in_the_same_directory", {{"target", "real"}}, "real"},
    {"a_relative_link_into_a_subdirectory", {{"target", "sub/real"}}, "sub/real"},
    {"an_absolute_link", {{"target", "ABS/other/real"}}, "other/real"},
    {"a_chain_that_climbs_back_up",
     {{"target", "sub/hop"}, {"sub/hop", "../other/hop"}, {"other/hop", "../sub/real"}},
     "sub/real"},
};

INSTANTIATE_TEST_SUITE_P(Links, ThroughLinks, testing::ValuesIn(kLinkCases),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores, without duplicates.
                           return std::string(info.param.name);
                         });

TEST(Replacement, ALoopOfLinksFailsAsTheKernelFailsIt) {
  TempDir dir;
  ASSERT_EQ(::symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "b").c_str()), 0);
  Replacements replacements;
  host::posix::FileIdentity mode;
  // errno is read straight after this call, before another call can change it.
  EXPECT_EQ(replacements.open_target(dir / "a", kFlags, mode), -1);
  EXPECT_EQ(errno, ELOOP);
}

// The prefix in any letter case, as on Windows.
TEST(Replacement, ATargetNamedLikeATemporaryFileIsNeverReplacedNorWritten) {
  for (const std::string name : {".KOSLAN-abcdefghij", ".koslan-abcdefghij", ".Koslan-X"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    dir.write(name, "another run's old file");
    Replacements replacements;
    host::posix::FileIdentity mode;
    const int target = replacements.open_target(dir / name, kFlags, mode);
    ASSERT_GE(target, 0);
    const host::Result<std::optional<host::Handle>> begun = replacements.begin(target, false);
    EXPECT_FALSE(begun.ok()) << "neither replaced nor left to be written in place";
    ::close(target);
    EXPECT_EQ(dir.read(name), "another run's old file");
    EXPECT_EQ(support::names_in(dir.path()), std::set<std::string>{name});
  }
}

TEST(Replacement, ASecondRunOnTheDirectoryWaitsAndThenOpensTheNewFile) {
  TempDir dir;
  dir.write("target", "old");
  Replacements first;
  host::posix::FileIdentity mode;
  const int target = first.open_target(dir / "target", kFlags, mode);
  ASSERT_GE(target, 0);
  host::Result<std::optional<host::Handle>> begun = first.begin(target, false);
  ASSERT_TRUE(begun.ok() && begun.value);

  std::atomic<bool> opened{false};
  ino_t seen = 0;
  std::thread second([&] {
    Replacements replacements;
    host::posix::FileIdentity second_mode;
    const int fd = replacements.open_target(dir / "target", kFlags, second_mode);
    opened = true;
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0) seen = info.st_ino;
    replacements.forget(fd);
    ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened) << "the second run opened the target while the first replaced it";
  ASSERT_EQ(::write(*begun.value, "new", 3), 3);
  ::close(target);
  EXPECT_FALSE(first.commit(*begun.value));
  second.join();
  EXPECT_TRUE(opened);
  EXPECT_EQ(seen, inode_of(dir / "target")) << "the second run opened the first one's result";
  EXPECT_EQ(dir.read("target"), "new");
}

TEST(Replacement, AFileThatIsNotReplacedHoldsNoLock) {
  TempDir dir;
  dir.write("target", "old");
  ASSERT_EQ(::link((dir / "target").c_str(), (dir / "second name").c_str()), 0);
  Replacements replacements;
  host::posix::FileIdentity mode;
  const int target = replacements.open_target(dir / "target", kFlags, mode);
  ASSERT_GE(target, 0);
  const host::Result<std::optional<host::Handle>> begun = replacements.begin(target, false);
  EXPECT_TRUE(begun.ok());
  EXPECT_FALSE(begun.value) << "two links: written in place";
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(::flock(directory, LOCK_EX | LOCK_NB), 0);
  ::close(directory);
  ::close(target);
}

TEST(Replacement, AClosedTargetThatWasNeverBegunGivesItsLockBack) {
  TempDir dir;
  dir.write("target", "old");
  Replacements replacements;
  host::posix::FileIdentity mode;
  const int target = replacements.open_target(dir / "target", kFlags, mode);
  ASSERT_GE(target, 0);
  // flock locks belong to the open file, not to the process, so a separate open of the directory
  // conflicts with the lock even within this one process. LOCK_NB makes the attempt fail at once
  // instead of waiting.
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_NE(::flock(directory, LOCK_EX | LOCK_NB), 0) << "held while the target is open";
  replacements.forget(target);
  ::close(target);
  EXPECT_EQ(::flock(directory, LOCK_EX | LOCK_NB), 0);
  ::close(directory);
  EXPECT_EQ(dir.read("target"), "old");
}

}  // namespace
