// The replacement of the target by the built binary on real files: a regular target is
// replaced as a whole, keeping its owner, group, permission bits and attributes; a failure, a break
// or a fault injected into any system call leaves it exactly as it was and no temporary file
// behind; what cannot be replaced without changing what the path is or who may use it is written in
// place.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "patch/patch_run.h"
#include "runtime/failure.h"
#include "runtime/messages.h"
#include "support/access_list.h"
#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/row_name.h"
#include "support/sim_run.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace {

using support::numbered_lines;
using support::run_koslan2;
using support::TempDir;

const std::string kNew = support::expected_rewrite("NEW");
const std::string kOld = numbered_lines(60);

using support::report_at;

struct Identity {
  uid_t uid;
  gid_t gid;
};

Identity user(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {entry->pw_uid, entry->pw_gid};
}

struct stat status_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// A directory with KOSLAN.CFG naming the target (target.txt unless named otherwise), and a
// target of 60 numbered lines.
struct Scene {
  explicit Scene(std::string target_name = "target.txt") : name(std::move(target_name)) {
    dir.write("KOSLAN.CFG", "NEW\r\n" + name + "\r\n");
    dir.write(name, kOld);
  }
  std::string target() const { return dir / name; }

  std::string name;
  TempDir dir;
};

void give(const std::string& path, Identity owner, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

bool as_root() {
  return ::geteuid() == 0;
}

// --- what is kept, and what is written in place ---

// Who owns the directory, the settings and the target, who runs koslan2, and whether a
// regular target is then replaced as a whole (a new file) or written in place.
struct KeepCase {
  const char* name;
  const char* runner;           // the user who runs koslan2; nullptr: root
  const char* directory_owner;  // nullptr: the directory stays as made (root's, 0755)
  mode_t directory_mode;
  bool settings_to_runner;      // KOSLAN.CFG is given to the runner, mode 0644
  const char* target_owner;     // nullptr: the target stays as made
  const char* target_group_of;  // the target's group is this user's primary group
  mode_t target_mode;
  const char* target_name;
  bool hard_link;  // the target has a second name, other.txt
  bool replaced;

  bool needs_root() const { return runner || directory_owner || target_owner; }
};

constexpr KeepCase kKeepCases[] = {
    // Root keeps every owner, group and permission bit.
    {"owner nobody group nobody mode 0640", nullptr, nullptr, 0, false, "nobody", "nobody", 0640,
     "target.txt", false, true},
    {"owner daemon group daemon mode 04755", nullptr, nullptr, 0, false, "daemon", "daemon", 04755,
     "target.txt", false, true},
    {"owner root group nobody mode 02664", nullptr, nullptr, 0, false, "root", "nobody", 02664,
     "target.txt", false, true},
    {"owner nobody group daemon mode 0444", nullptr, nullptr, 0, false, "nobody", "daemon", 0444,
     "target.txt", false, true},
    {"owner root group root mode 01600", nullptr, nullptr, 0, false, "root", "root", 01600,
     "target.txt", false, true},
    // An ordinary user keeps the set-id bits of its own file.
    {"own file mode 0600", "nobody", "nobody", 0755, true, "nobody", "nobody", 0600, "target.txt",
     false, true},
    {"own file mode 0640", "nobody", "nobody", 0755, true, "nobody", "nobody", 0640, "target.txt",
     false, true},
    {"own file mode 02754", "nobody", "nobody", 0755, true, "nobody", "nobody", 02754, "target.txt",
     false, true},
    {"own file mode 04700", "nobody", "nobody", 0755, true, "nobody", "nobody", 04700, "target.txt",
     false, true},
    {"own file mode 06750", "nobody", "nobody", 0755, true, "nobody", "nobody", 06750, "target.txt",
     false, true},
    {"own file mode 0604", "nobody", "nobody", 0755, true, "nobody", "nobody", 0604, "target.txt",
     false, true},
    // A directory that may be written but not listed is searched by exact name only, so the
    // names are spelled as the full path spells them.
    {"a directory that cannot be listed", "nobody", "nobody", 0311, true, "nobody", "nobody", 0640,
     "TARGET.TXT", false, true},
    // Written in place: what a new file could not be without changing who may use it.
    {"a directory the user cannot write", "nobody", nullptr, 0, false, "nobody", "nobody", 0644,
     "target.txt", false, false},
    {"a file of another owner that the user may write", "nobody", "nobody", 0755, false, "daemon",
     "daemon", 0666, "target.txt", false, false},
    {"a file with two hard links", nullptr, nullptr, 0, false, nullptr, nullptr, 0, "target.txt",
     true, false},
};

void arrange(const KeepCase& c, const Scene& scene) {
  if (c.settings_to_runner) give(scene.dir / "KOSLAN.CFG", user(c.runner), 0644);
  if (c.target_owner != nullptr) {
    give(scene.target(), {user(c.target_owner).uid, user(c.target_group_of).gid}, c.target_mode);
  }
  if (c.hard_link) {
    ASSERT_EQ(::link(scene.target().c_str(), (scene.dir / "other.txt").c_str()), 0);
  }
  if (c.directory_owner != nullptr)
    give(scene.dir.path(), user(c.directory_owner), c.directory_mode);
}

class ReplacementKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(ReplacementKeeps, OwnerGroupModeAndLinksOfTheTargetWhetherReplacedOrWrittenInPlace) {
  const KeepCase& c = GetParam();
  if (c.needs_root() && !as_root()) GTEST_SKIP() << "giving files to other users needs root";
  if (c.runner != nullptr) SKIP_IF_MISSING(support::missing_other_user());
  Scene scene(c.target_name);
  arrange(c, scene);
  const struct stat before = status_of(scene.target());
  support::RunOptions options;
  if (c.runner != nullptr) options.user = c.runner;
  const support::RunResult run = run_koslan2(scene.dir.path(), options);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(scene.dir.read(c.target_name), kNew);
  if (c.hard_link) {
    EXPECT_EQ(scene.dir.read("other.txt"), kNew);
  }
  const struct stat after = status_of(scene.target());
  EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << "replaced as a whole: " << c.replaced;
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_nlink, before.st_nlink);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplacementKeeps, ::testing::ValuesIn(kKeepCases),
                         support::RowName<&KeepCase::name>{});

TEST(ReplacementBinary, ExtendedAttributesAndAnAccessAclSurvive) {
  // The ACL alone, and the ACL beside a user attribute: an ACL kept in one case only is lost.
  for (const bool with_user_attribute : {true, false}) {
    SCOPED_TRACE(with_user_attribute ? "with a user attribute" : "the access ACL alone");
    Scene scene;
    ::chmod(scene.target().c_str(), 0640);
    const std::string acl = support::access_list_letting_read(user("daemon").uid);
    if ((with_user_attribute &&
         ::setxattr(scene.target().c_str(), "user.koslan", "kept", 4, 0) != 0) ||
        ::setxattr(scene.target().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
            0) {
      GTEST_SKIP() << "this file system keeps no extended attributes or ACLs";
    }
    const struct stat before = status_of(scene.target());
    EXPECT_EQ(run_koslan2(scene.dir.path()).status, 0);
    EXPECT_EQ(scene.dir.read("target.txt"), kNew);
    EXPECT_NE(status_of(scene.target()).st_ino, before.st_ino);
    EXPECT_EQ(support::attribute(scene.target(), "user.koslan"),
              with_user_attribute ? std::optional<std::string>("kept") : std::nullopt);
    EXPECT_EQ(support::attribute(scene.target(), "system.posix_acl_access"),
              std::optional<std::string>(acl));
    EXPECT_EQ(status_of(scene.target()).st_mode, before.st_mode);
  }
}

// Root's own rewrite of a program with file capabilities and the set-user-id bit keeps both: the
// capabilities are given again after the last write, which takes them from any file.
TEST(ReplacementBinary, RootsOwnRewriteKeepsFileCapabilitiesAndTheSetIdBits) {
  if (std::string missing = support::missing_root("file capabilities"); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Scene scene;
  ::chmod(scene.target().c_str(), 04755);
  // Version 2 of the capability attribute, effective, permitting cap_net_bind_service (10).
  const std::string capability(
      "\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00",
      20);
  if (::setxattr(scene.target().c_str(), "security.capability", capability.data(),
                 capability.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no file capabilities";
  }
  const struct stat before = status_of(scene.target());
  EXPECT_EQ(run_koslan2(scene.dir.path()).status, 0);
  EXPECT_EQ(scene.dir.read("target.txt"), kNew);
  EXPECT_NE(status_of(scene.target()).st_ino, before.st_ino);
  EXPECT_EQ(support::attribute(scene.target(), "security.capability"),
            std::optional<std::string>(capability));
  EXPECT_EQ(status_of(scene.target()).st_mode & 07777, 04755u);
}

TEST(ReplacementBinary, TheDirectorysDefaultAclGivesTheNewFileNoMoreThanTheTargetHad) {
  Scene scene;
  ::chmod(scene.target().c_str(), 0640);
  const std::string acl = support::access_list_letting_read(user("daemon").uid);
  if (::setxattr(scene.dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) !=
      0) {
    GTEST_SKIP() << "this file system keeps no ACLs";
  }
  ASSERT_EQ(support::attribute(scene.target(), "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(run_koslan2(scene.dir.path()).status, 0);
  EXPECT_EQ(scene.dir.read("target.txt"), kNew);
  EXPECT_EQ(support::attribute(scene.target(), "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(status_of(scene.target()).st_mode & 07777, 0640u);
}

// --- what is written in place, or replaced elsewhere ---

TEST(ReplacementBinary, AFileMountedOverTheTargetIsRewrittenInPlace) {
  SKIP_IF_MISSING(support::missing_mount());
  Scene scene;
  TempDir elsewhere;
  elsewhere.write("mounted.txt", kOld);
  ASSERT_EQ(::mount((elsewhere / "mounted.txt").c_str(), scene.target().c_str(), nullptr, MS_BIND,
                    nullptr),
            0);
  const support::RunResult run = run_koslan2(scene.dir.path());
  ::umount2(scene.target().c_str(), MNT_DETACH);
  // A rename cannot replace a mount point: the mounted file itself takes the new lines.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(elsewhere.read("mounted.txt"), kNew);
  EXPECT_EQ(scene.dir.read("target.txt"), kOld);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

struct LinkCase {
  const char* name;
  // Makes target.txt a link (or a chain of links) to `real` inside `scene`.
  void (*make)(const Scene& scene, const std::string& real);
};

const LinkCase kLinkCases[] = {
    {"a relative link into a subdirectory",
     [](const Scene& scene, const std::string&) {
       ASSERT_EQ(::symlink("sub/real.txt", scene.target().c_str()), 0);
     }},
    {"an absolute link",
     [](const Scene& scene, const std::string& real) {
       ASSERT_EQ(::symlink(real.c_str(), scene.target().c_str()), 0);
     }},
    {"a link to a relative link that climbs back up",
     [](const Scene& scene, const std::string&) {
       ASSERT_EQ(::symlink("../sub/real.txt", (scene.dir / "sub/hop").c_str()), 0);
       ASSERT_EQ(::symlink("sub/hop", scene.target().c_str()), 0);
     }},
};

class ReplacementThroughALink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ReplacementThroughALink, ReplacesTheFileWhereTheLinkPointsAndKeepsTheLink) {
  const LinkCase& c = GetParam();
  Scene scene;
  ::unlink(scene.target().c_str());
  ASSERT_EQ(::mkdir((scene.dir / "sub").c_str(), 0755), 0);
  const std::string real = scene.dir / "sub/real.txt";
  support::write_file(real, kOld);
  ::chmod(real.c_str(), 0604);
  c.make(scene, real);
  char link_before[256] = {};
  ASSERT_GT(::readlink(scene.target().c_str(), link_before, sizeof link_before - 1), 0);
  const ino_t real_before = status_of(real).st_ino;

  EXPECT_EQ(run_koslan2(scene.dir.path()).status, 0);
  struct stat link_after {};
  ASSERT_EQ(::lstat(scene.target().c_str(), &link_after), 0);
  EXPECT_TRUE(S_ISLNK(link_after.st_mode)) << "the link stays a link";
  char link_text[256] = {};
  ASSERT_GT(::readlink(scene.target().c_str(), link_text, sizeof link_text - 1), 0);
  EXPECT_STREQ(link_text, link_before);
  EXPECT_EQ(support::read_file(real), kNew);
  EXPECT_NE(status_of(real).st_ino, real_before);
  EXPECT_EQ(status_of(real).st_mode & 07777, 0604u);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
  EXPECT_EQ(support::leftovers(scene.dir / "sub"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Links, ReplacementThroughALink, ::testing::ValuesIn(kLinkCases),
                         support::RowName<&LinkCase::name>{});

TEST(ReplacementBinary, AFifoIsReadAndWrittenInPlaceAndStaysAFifo) {
  Scene scene;
  ::unlink(scene.target().c_str());
  ASSERT_EQ(::mkfifo(scene.target().c_str(), 0644), 0);
  // Held open for reading and writing, the FIFO neither blocks nor ends while the run uses it.
  const int fifo = ::open(scene.target().c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  const std::string lines = numbered_lines(52);
  ASSERT_EQ(::write(fifo, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

  support::RunOptions options;
  options.timeout_seconds = 20;
  const support::RunResult run = run_koslan2(scene.dir.path(), options);
  EXPECT_EQ(run.status, 0) << run.output;
  std::string written(8192, '\0');
  const ssize_t got = ::read(fifo, written.data(), written.size());
  ::close(fifo);
  ASSERT_GT(got, 0);
  written.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(written, kNew);
  struct stat after {};
  ASSERT_EQ(::lstat(scene.target().c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

// A Linux x86-64 program that only waits for a signal, followed by `lines`: 120 bytes of headers
// and 9 of code (`mov eax, 34` (pause); `syscall`; `jmp` back), none of them a Ctrl-Z, so that
// the run reads its text lines as a target's.
std::string pausing_program(const std::string& lines) {
  const std::uint64_t size = 64 + 56 + 9 + lines.size();
  std::string bytes;
  auto put = [&](std::uint64_t value, int width) {
    for (int k = 0; k < width; ++k) {
      bytes += static_cast<char>(k < 8 ? (value >> (8 * k)) & 0xFF : 0);  // wider fields pad
    }
  };
  bytes +=
      "\x7f"
      "ELF";
  put(2, 1), put(1, 1), put(1, 1), put(0, 9);                // 64-bit, little-endian, version 1
  put(2, 2), put(0x3E, 2), put(1, 4), put(0x400078, 8);      // executable, x86-64, its entry
  put(64, 8), put(0, 8), put(0, 4), put(64, 2), put(56, 2);  // one program header after it
  put(1, 2), put(0, 2), put(0, 2), put(0, 2);
  put(1, 4), put(5, 4), put(0, 8), put(0x400000, 8), put(0x400000, 8);  // the whole file loaded
  put(size, 8), put(size, 8), put(0x1000, 8);
  bytes += std::string("\xb8\x22\x00\x00\x00\x0f\x05\xeb\xf7", 9);
  return bytes + lines;
}

// Another user runs a program from the target (its text is busy: nobody may open it for
// writing): root's run replaces it as a whole all the same, and the running program keeps its
// old file.
TEST(ReplacementBinary, ATargetAProgramRunsFromIsReplacedAndTheProgramKeepsItsOldFile) {
  if (std::string missing = support::missing_root("a program run by another user");
      !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const support::Identity nobody = support::user("nobody");
  if (nobody.uid == static_cast<uid_t>(-1)) GTEST_SKIP() << "there is no user nobody";
#if !defined(__x86_64__)
  GTEST_SKIP() << "the waiting program is written for x86-64";
#endif
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write("KOSLAN.CFG", "NEW\r\nT.TXT\r\n");
  const std::string program = pausing_program(numbered_lines(60));
  dir.write("t.txt", program);
  ::chmod((dir / "t.txt").c_str(), 0755);
  const std::string path = dir / "t.txt";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    if (::setgid(nobody.gid) == 0 && ::setuid(nobody.uid) == 0) {
      ::execl(path.c_str(), "t.txt", "60", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  // The program runs once its text is busy.
  bool busy = false;
  for (int k = 0; k < 2000 && !busy; ++k) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    busy = fd < 0 && errno == ETXTBSY;
    if (fd >= 0) ::close(fd);
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(busy) << "the program did not start";

  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string written = dir.read("t.txt");
  std::size_t lines = 0;
  std::size_t line_19 = std::string::npos;
  for (std::size_t at = 0; (at = written.find("\r\n", at)) != std::string::npos; at += 2) {
    if (++lines == 18) line_19 = at + 2;
  }
  EXPECT_EQ(lines, 52u);
  ASSERT_NE(line_19, std::string::npos);
  EXPECT_EQ(written.substr(line_19, 5), "NEW\r\n");
  EXPECT_EQ(written.size() >= 2 ? written.substr(written.size() - 2) : "", "\r\n");
  EXPECT_EQ(support::read_file("/proc/" + std::to_string(runner) + "/exe"), program);
  ::kill(runner, SIGKILL);
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_EQ(support::leftovers(dir.path()), std::vector<std::string>{});
}

TEST(ReplacementBinary, ACharacterDeviceInAWritableDirectoryIsWrittenInPlaceAndStaysADevice) {
  if (!as_root()) GTEST_SKIP() << "making a device node needs root";
  Scene scene;
  ::unlink(scene.target().c_str());
  // The random-number device: 52 lines of random bytes to read, and it takes what is written.
  if (::mknod(scene.target().c_str(), S_IFCHR | 0644, ::makedev(1, 9)) != 0) {
    GTEST_SKIP() << "device nodes cannot be made here";
  }
  const support::RunResult run = run_koslan2(scene.dir.path());
  EXPECT_TRUE(run.status == 0 || run.status == messages::kOutOfStringSpace) << run.output;
  EXPECT_EQ(run.signal, 0);
  struct stat after {};
  ASSERT_EQ(::lstat(scene.target().c_str(), &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, ::makedev(1, 9));
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

// --- many at once ---

TEST(ReplacementBinary, SixteenRunsAtOnceOnOneTargetLeaveOneCompleteResult) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Scene scene;
    ::chmod(scene.target().c_str(), 0640);
    support::SpawnOptions options;
    ASSERT_EQ(::pipe(options.start_gun), 0);
    std::vector<pid_t> runs;
    for (int i = 0; i < 16; ++i) runs.push_back(support::spawn_koslan2(scene.dir.path(), options));
    ::close(options.start_gun[0]);
    ::close(options.start_gun[1]);  // all sixteen start now
    // A run that finds a file other than the one it read fails as a sharing violation (70).
    int completed = 0;
    for (pid_t run : runs) {
      const int status = support::wait_for(run);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 70) << WEXITSTATUS(status);
      completed += WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    EXPECT_GE(completed, 1);
    EXPECT_EQ(scene.dir.read("target.txt"), kNew);
    EXPECT_EQ(status_of(scene.target()).st_mode & 07777, 0640u);
    EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
  }
}

// --- faults injected into system calls ---

bool strace_can_inject() {
  return std::system(
             "strace -o /dev/null -e inject=getpid:error=EIO:when=1 true >/dev/null "
             "2>&1") == 0;
}

// The calls that an injection makes fail, one run each: every call of a syscall, the calls on
// given paths only, or the calls on the new (temporary) file only. Paths and the new file keep
// the calls of the C library and of the sanitizers' run-time out of the count.
constexpr const char* kTheNewFile = "the new file";

struct Injection {
  const char* name;
  const char* syscall;
  const char* error;
  std::vector<const char*> only;  // names in the scene ("." the directory) or kTheNewFile
  int status;                     // the exit status every such fault gives; -1 when it varies
  int step;                       // the step whose report it gives, when the status is known
  bool with_attribute = false;    // the target carries a user attribute, which is copied
};

// The scene of an injection: a target with a user attribute when the row asks for one.
void prepare(const Injection& injection, const Scene& scene) {
  if (!injection.with_attribute) return;
  if (::setxattr(scene.target().c_str(), "user.koslan", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no extended attributes";
  }
}

const Injection kInjections[] = {
    {"reading the settings EIO", "read", "EIO", {"KOSLAN.CFG"}, messages::kDeviceIoError, 3},
    {"reading the target EIO", "read", "EIO", {"target.txt"}, messages::kDeviceIoError, 7},
    {"opening EIO", "openat", "EIO", {"KOSLAN.CFG", "target.txt", "."}, -1, 0},
    // The target's letter case is found by listing its directory.
    {"listing the directory EIO", "getdents64", "EIO", {"."}, messages::kDeviceIoError, 6},
    {"opening EACCES", "openat", "EACCES", {"target.txt", "."}, -1, 0},
    {"closing EIO", "close", "EIO", {"KOSLAN.CFG", "target.txt"}, -1, 0},
    {"listing attributes EIO", "flistxattr", "EIO", {}, messages::kDeviceIoError, 60},
    {"writing the new file EIO", "write", "EIO", {kTheNewFile}, messages::kDeviceIoError, 113},
    {"writing the new file ENOSPC", "write", "ENOSPC", {kTheNewFile}, messages::kDiskFull, 113},
    {"setting the mode EIO", "fchmod", "EIO", {}, messages::kDeviceIoError, 113},
    // The new file's flush, then the directory's.
    {"flushing EIO", "fsync", "EIO", {}, messages::kDeviceIoError, 113},
    {"renaming EIO", "renameat2", "EIO", {}, messages::kDeviceIoError, 113},
    {"renaming EXDEV", "renameat2", "EXDEV", {}, messages::kPathFileAccessError, 113},
    // A file system without the exchange: the plain rename replaces the target instead.
    {"renaming EINVAL", "renameat2", "EINVAL", {}, 0, 0},
    {"setting the owner EPERM", "fchown", "EPERM", {}, 0, 0},  // written in place instead
    // An attribute the new file may not be given: written in place instead.
    {"setting an attribute EPERM", "fsetxattr", "EPERM", {}, 0, 0, true},
    {"setting an attribute EIO", "fsetxattr", "EIO", {}, messages::kDeviceIoError, 60, true},
};

bool on_the_new_file(const Injection& injection) {
  return std::find(injection.only.begin(), injection.only.end(), std::string_view(kTheNewFile)) !=
         injection.only.end();
}

// strace with the calls to count, and with the fault at call `when` (none when 0).
std::vector<std::string> strace_command(const Injection& injection, const Scene& scene,
                                        const std::string& log, int when) {
  std::string traced = std::string("trace=") + injection.syscall;
  if (when == 0 && on_the_new_file(injection)) traced += ",openat";  // to learn its descriptor
  std::vector<std::string> command = {"strace", "-o", log, "-e", traced};
  for (const char* name : injection.only) {
    if (std::string_view(name) == kTheNewFile) continue;
    command.push_back("-P");
    command.push_back(std::string(name) == "." ? scene.dir.path() : scene.dir / name);
  }
  if (when > 0) {
    command.push_back("-e");
    command.push_back(std::string("inject=") + injection.syscall + ":error=" + injection.error +
                      ":when=" + std::to_string(when));
  }
  return command;
}

// The numbers (as strace counts them) of the calls a clean run makes that the injection is to
// make fail.
std::vector<int> calls_to_fail(const Injection& injection) {
  Scene scene;
  prepare(injection, scene);
  TempDir logs;
  support::RunOptions options;
  options.wrapper = strace_command(injection, scene, logs / "log", 0);
  EXPECT_EQ(run_koslan2(scene.dir.path(), options).status, 0);
  std::istringstream lines(logs.read("log"));
  const std::string call = std::string(injection.syscall) + "(";
  std::string new_file_call;  // how a call on the new file begins, once it is open
  std::vector<int> numbers;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("openat(", 0) == 0 && line.find("\".KOSLAN-") != std::string::npos) {
      new_file_call = call + line.substr(line.rfind("= ") + 2) + ",";
    }
    if (line.rfind(call, 0) != 0) continue;
    ++number;
    if (!on_the_new_file(injection) ||
        (!new_file_call.empty() && line.rfind(new_file_call, 0) == 0)) {
      numbers.push_back(number);
    }
  }
  return numbers;
}

class ReplacementUnderFaults : public ::testing::TestWithParam<Injection> {};

TEST_P(ReplacementUnderFaults, EachCallFailingInTurnLeavesTheTargetWholeAndNoTemporaryFile) {
  if (!strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  const Injection& injection = GetParam();
  int faults = 0;
  const std::vector<int> calls = calls_to_fail(injection);
  if (IsSkipped()) return;
  EXPECT_FALSE(calls.empty()) << injection.syscall;
  for (int when : calls) {
    SCOPED_TRACE(std::string(injection.syscall) + " call " + std::to_string(when) + " fails " +
                 "with " + injection.error);
    Scene scene;
    ::chmod(scene.target().c_str(), 0640);
    prepare(injection, scene);
    const struct stat before = status_of(scene.target());
    TempDir logs;
    support::RunOptions options;
    options.wrapper = strace_command(injection, scene, logs / "log", when);
    const support::RunResult run = run_koslan2(scene.dir.path(), options);
    EXPECT_NE(logs.read("log").find("(INJECTED)"), std::string::npos);
    ++faults;
    EXPECT_EQ(run.signal, 0);
    const struct stat after = status_of(scene.target());
    if (injection.status >= 0) {
      EXPECT_EQ(run.status, injection.status);
    }
    if (injection.status > 0) {
      EXPECT_EQ(run.output, report_at(injection.status, injection.step));
    }
    if (run.status == 0) {
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(scene.dir.read("target.txt"), kNew);
      if (injection.with_attribute) {
        EXPECT_EQ(support::attribute(scene.target(), "user.koslan"),
                  std::optional<std::string>("kept"));
      }
    } else {
      // One report of the failure, whatever step it struck.
      EXPECT_EQ(run.output.rfind(support::report_start(support::message_of(run.status)), 0), 0u)
          << run.output;
      EXPECT_EQ(scene.dir.read("target.txt"), kOld);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
  }
  RecordProperty("faults_injected", faults);
  std::printf("faults injected: %d\n", faults);
}

INSTANTIATE_TEST_SUITE_P(Calls, ReplacementUnderFaults, ::testing::ValuesIn(kInjections),
                         support::RowName<&Injection::name>{});

// --- a signal in the middle of the rewrite ---

std::string proc_text(const std::string& path) {
  char buffer[1024];
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The koslan2 process that `parent` started (strace's tracee; strace also starts short-lived
// children of its own to probe the kernel).
pid_t koslan2_child_of(pid_t parent) {
  for (int tries = 0; tries < 5000; ++tries) {
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      // /proc/<pid>/stat: "pid (name) state ppid ..."; a process may end while it is read.
      const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      fields >> state >> ppid;
      if (ppid == parent && text.find("(koslan2)") != std::string::npos) {
        ::closedir(proc);
        return pid;
      }
    }
    ::closedir(proc);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

bool wait_for_leftover(const std::string& directory) {
  for (int tries = 0; tries < 10000; ++tries) {
    if (!support::leftovers(directory).empty()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

struct EndingSignal {
  const char* name;
  int number;
};

const EndingSignal kEndingSignals[] = {
    {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},
    {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1}, {"SIGALRM", SIGALRM},
};

class ReplacementUnderASignal : public ::testing::TestWithParam<EndingSignal> {};

TEST_P(ReplacementUnderASignal, ThatEndsTheRunDuringTheRewriteRemovesTheTemporaryFile) {
  if (!strace_can_inject()) GTEST_SKIP() << "strace cannot delay system calls here";
  const int signal = GetParam().number;
  Scene scene;
  // Giving the new file its owner, at the opening for writing, is held back for a second;
  // the signal comes meanwhile and is taken at the poll after that step.
  scene.dir.write("KOSLAN.CFG", std::string(600, 'R') + "\r\ntarget.txt\r\n");
  TempDir out;
  support::SpawnOptions options;
  options.output = out / "stdout";
  options.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=fchown",
                     "-e",
                     "inject=fchown:delay_enter=1000000:when=1"};
  const pid_t tracer = support::spawn_koslan2(scene.dir.path(), options);
  ASSERT_TRUE(wait_for_leftover(scene.dir.path())) << "the rewrite never began";
  const pid_t run = koslan2_child_of(tracer);
  ASSERT_GT(run, 0);
  ::kill(run, signal);
  const int status = support::wait_for(tracer);
  // strace ends the way its tracee ended: by the same signal, or with its status.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal))
      << status;
  EXPECT_EQ(out.read("stdout"), "*Break*");
  EXPECT_EQ(scene.dir.read("target.txt"), kOld);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, ReplacementUnderASignal, ::testing::ValuesIn(kEndingSignals),
                         support::RowName<&EndingSignal::name>{});

TEST(ReplacementBinary, AReportToAPipeNobodyReadsStillEndsTheRunInOrder) {
  if (!strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  Scene scene;
  scene.dir.write("KOSLAN.CFG", std::string(600, 'R') + "\r\ntarget.txt\r\n");
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  support::SpawnOptions options;
  options.output_fd = pipe_ends[1];
  // The flush of the new file fails at the last step.
  options.wrapper = {
      "strace", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"};
  const int status = support::wait_for(support::spawn_koslan2(scene.dir.path(), options));
  ::close(pipe_ends[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == messages::kDeviceIoError) << status;
  EXPECT_EQ(scene.dir.read("target.txt"), kOld);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

TEST(ReplacementBinary, AFileSizeLimitBelowTheNewFilesSizeIsADiskFullAndLeavesTheTarget) {
  SKIP_IF_MISSING(support::missing_tool("prlimit"));
  Scene scene;
  support::RunOptions options;
  options.wrapper = {"prlimit", "--fsize=300"};
  const support::RunResult run = run_koslan2(scene.dir.path(), options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, messages::kDiskFull);
  EXPECT_EQ(run.output, report_at(messages::kDiskFull, 113));
  EXPECT_EQ(scene.dir.read("target.txt"), kOld);
  EXPECT_EQ(support::leftovers(scene.dir.path()), std::vector<std::string>{});
}

// --- real full and write-protected file systems ---

using support::Tmpfs;

void prepare(const Tmpfs& disk) {
  support::write_file(disk / "KOSLAN.CFG", "NEW\r\ntarget.txt\r\n");
  support::write_file(disk / "target.txt", kOld);
  ::chmod((disk / "target.txt").c_str(), 0640);
}

struct FullDisk {
  const char* name;
  const char* options;
  void (*fill)(const Tmpfs& disk);
  int step;  // where the disk full strikes
};

const FullDisk kFullDisks[] = {
    {"no block left", "size=64k",
     [](const Tmpfs& disk) {
       std::FILE* filler = std::fopen((disk / "filler").c_str(), "wb");
       std::setvbuf(filler, nullptr, _IONBF, 0);
       const std::string block(4096, 'F');
       while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
       }
       std::fclose(filler);
     },
     113},
    {"no inode left", "size=1m,nr_inodes=16",
     [](const Tmpfs& disk) {
       for (int i = 0; i < 64; ++i) {
         std::FILE* file = std::fopen((disk / ("f" + std::to_string(i))).c_str(), "wb");
         if (file == nullptr) break;
         std::fclose(file);
       }
     },
     60},
};

class ReplacementOnAFullDisk : public ::testing::TestWithParam<FullDisk> {};

TEST_P(ReplacementOnAFullDisk, FailsWithDiskFullAndLeavesTheTargetWhole) {
  SKIP_IF_MISSING(support::missing_mount());
  const FullDisk& full = GetParam();
  Tmpfs disk(full.options);
  ASSERT_TRUE(disk.mounted());
  prepare(disk);
  full.fill(disk);
  const support::RunResult run = run_koslan2(disk.path());
  EXPECT_EQ(run.status, messages::kDiskFull);
  EXPECT_EQ(run.output, report_at(messages::kDiskFull, full.step));
  EXPECT_EQ(support::read_file(disk / "target.txt"), kOld);
  EXPECT_EQ(status_of(disk / "target.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(support::leftovers(disk.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Disks, ReplacementOnAFullDisk, ::testing::ValuesIn(kFullDisks),
                         support::RowName<&FullDisk::name>{});

TEST(ReplacementBinary, AReadOnlyRemountLeavesTheTargetWhole) {
  SKIP_IF_MISSING(support::missing_mount());
  Tmpfs disk("size=64k");
  ASSERT_TRUE(disk.mounted());
  prepare(disk);
  ASSERT_TRUE(disk.make_read_only());
  const support::RunResult run = run_koslan2(disk.path());
  EXPECT_EQ(run.status, messages::kPermissionDenied);
  EXPECT_EQ(run.output, report_at(messages::kPermissionDenied, 60));
  EXPECT_EQ(support::read_file(disk / "target.txt"), kOld);
  EXPECT_EQ(support::leftovers(disk.path()), std::vector<std::string>{});
}

}  // namespace
