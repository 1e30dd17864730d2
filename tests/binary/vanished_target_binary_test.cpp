// The built binary's target changed while the run waits between reading it and opening it for
// writing (held there by the lock of the target's directory, which the test holds): a target
// removed meanwhile is created anew, exclusively, in the directory that held it, and the run
// goes on; a file or link put under its name meanwhile is neither followed nor emptied. The file
// made gives nobody access to the lines that the file removed did not give them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/row_name.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

const std::string kOld = support::numbered_lines(60);
const std::string kOthers = "another program's file\r\n";

// The 52 lines with line 19 replaced by NEW, as a completed run leaves them.
std::string rewritten() {
  std::string text;
  for (int k = 1; k <= 52; ++k)
    text += (k == 19 ? std::string("NEW") : "line " + std::to_string(k)) + "\r\n";
  return text;
}

// Whether the run `pid` waits for the lock of the target's directory that the test holds, as it
// does once it has read the target and before it opens it for writing: it asks for the lock
// without blocking and sleeps between the asks.
bool waits_for_the_directory_lock(pid_t pid) {
  // The file holds the number of the call the process is blocked in, or "running".
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(call >> number) && (number == SYS_flock || number == SYS_ppoll);
}

// Waits up to 8 s until the run `pid` is seen waiting for the directory's lock. What was seen is
// the answer: between its asks the run is running, so a second look could miss the wait.
bool reaches_the_directory_lock(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waits_for_the_directory_lock(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct ChangeCase {
  const char* name;
  std::function<void(const support::TempDir&)> change;  // made to T.TXT while the run waits
  int status;
  const char* output;
  // What the directory holds afterwards, by name, and the bytes of T.TXT and other.txt there.
  std::set<std::string> names;
  const char* target;  // nullptr: T.TXT is the run's rewrite
};

void PrintTo(const ChangeCase& row, std::ostream* out) {
  *out << row.name;
}

class TargetChangedBeforeStep60 : public testing::TestWithParam<ChangeCase> {};

TEST_P(TargetChangedBeforeStep60, IsCreatedWhereItWasRemovedAndNeverFollowedOrEmptiedOtherwise) {
  const ChangeCase& row = GetParam();
  support::TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nT.TXT\r\n");
  dir.write("T.TXT", kOld);
  dir.write("other.txt", kOthers);
  support::TempDir out;
  support::SpawnOptions options;
  options.output = out / "stdout";
  const int lock = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const pid_t run = support::spawn_koslan2(dir.path(), options);
  ASSERT_TRUE(reaches_the_directory_lock(run)) << "the run did not reach step 60";
  ASSERT_EQ(::unlink((dir / "T.TXT").c_str()), 0);
  row.change(dir);
  ::close(lock);
  const int status = support::wait_for(run);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), row.status);
  EXPECT_EQ(out.read("stdout"), row.output);
  EXPECT_EQ(support::names_in(dir.path()), row.names);
  EXPECT_EQ(dir.read("other.txt"), kOthers);
  struct stat link {};
  if (row.target == nullptr) {
    EXPECT_EQ(dir.read("T.TXT"), rewritten());
  } else if (::lstat((dir / "T.TXT").c_str(), &link) == 0 && S_ISREG(link.st_mode)) {
    EXPECT_EQ(dir.read("T.TXT"), row.target);
  }
}

const char* const kDenied =
    "\r\nPermission denied in line No line number in module KOSLAN2  at address 1F3A:028D\r\n";
const char* const kAccessError =
    "\r\nPath/File access error in line No line number in module KOSLAN2  at address 1F3A:028D\r\n";

const ChangeCase kChanges[] = {
    {"removed",
     [](const support::TempDir&) {},
     0,
     "",
     {"KOSLAN.CFG", "T.TXT", "other.txt"},
     nullptr},
    {"another_file_put_there",
     [](const support::TempDir& d) { d.write("T.TXT", kOthers); },
     70,
     kDenied,
     {"KOSLAN.CFG", "T.TXT", "other.txt"},
     "another program's file\r\n"},
    {"a_link_to_another_file_put_there",
     [](const support::TempDir& d) { ASSERT_EQ(::symlink("other.txt", (d / "T.TXT").c_str()), 0); },
     70,
     kDenied,
     {"KOSLAN.CFG", "T.TXT", "other.txt"},
     "link"},
    {"a_link_to_a_missing_file_put_there",
     [](const support::TempDir& d) {
       ASSERT_EQ(::symlink("victim.txt", (d / "T.TXT").c_str()), 0);
     },
     75,
     kAccessError,
     {"KOSLAN.CFG", "T.TXT", "other.txt"},
     "link"},
};

INSTANTIATE_TEST_SUITE_P(Changes, TargetChangedBeforeStep60, testing::ValuesIn(kChanges),
                         support::RowName<&ChangeCase::name>{});

// The permission bits of the target as it was read, its group (nothing: the run's own), and
// those of the file the run makes once it has been removed (the run's umask is 022).
struct ModeCase {
  const char* name;
  mode_t read;
  const char* group;
  mode_t made;
};

void PrintTo(const ModeCase& row, std::ostream* out) {
  *out << row.name;
}

class TargetRemovedBeforeStep60 : public testing::TestWithParam<ModeCase> {};

TEST_P(TargetRemovedBeforeStep60, IsMadeWithNoAccessTheRemovedFileDidNotGive) {
  const ModeCase& row = GetParam();
  // As root the file's own group is root's, which holds nobody else; an ordinary user's own
  // group may hold other users (nogroup holds system users), who would then steer the run.
  if (::geteuid() != 0 && (row.group != nullptr || (row.read & S_IWGRP) != 0)) {
    GTEST_SKIP() << "a file of another group, or one its group may write, needs root";
  }
  support::TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nT.TXT\r\n");
  dir.write("T.TXT", kOld);
  if (row.group != nullptr) {
    const struct group* found = ::getgrnam(row.group);
    if (found == nullptr) GTEST_SKIP() << "no group " << row.group << " (package base-passwd)";
    if (::chown((dir / "T.TXT").c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) {
      GTEST_SKIP() << "chown to group " << row.group << " failed (run as root)";
    }
  }
  ASSERT_EQ(::chmod((dir / "T.TXT").c_str(), row.read), 0);
  const int lock = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const mode_t umask_before = ::umask(022);
  const pid_t run = support::spawn_koslan2(dir.path());
  ::umask(umask_before);
  ASSERT_TRUE(reaches_the_directory_lock(run)) << "the run did not reach step 60";
  ASSERT_EQ(::unlink((dir / "T.TXT").c_str()), 0);
  ::close(lock);
  const int status = support::wait_for(run);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("T.TXT"), rewritten());
  struct stat made {};
  ASSERT_EQ(::stat((dir / "T.TXT").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, row.made) << std::oct << (made.st_mode & 07777);
}

const ModeCase kModes[] = {
    {"private_to_its_owner", 0600, nullptr, 0600},
    {"readable_by_all", 0644, nullptr, 0644},
    {"writable_by_its_group", 0664, nullptr, 0644},
    {"readable_by_another_group", 0640, "nogroup", 0600},
    {"readable_by_another_group_and_all", 0644, "nogroup", 0600},
    {"executable_by_its_owner_only", 0700, nullptr, 0700},
    {"set_user_id", 04755, nullptr, 0755},
};

INSTANTIATE_TEST_SUITE_P(Modes, TargetRemovedBeforeStep60, testing::ValuesIn(kModes),
                         support::RowName<&ModeCase::name>{});

}  // namespace
