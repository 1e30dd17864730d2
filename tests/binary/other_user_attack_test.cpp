// A run as root on a target in a directory that an ordinary user owns, attacked by that user on
// the built binary: a lock held while the run waits, a name swapped for a link, a pipe, the
// run's new file moved away. Whatever the user does, the run writes no file the user could not
// write, and reports success only when the target's name holds its new lines. Runs without an
// attacker too: a target edited twice while the run is held, too few descriptors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/access_list.h"
#include "support/attack.h"
#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using support::AsUser;
using support::TempDir;

constexpr const char* kPermissionDenied =
    "\r\nPermission denied in line No line number in module KOSLAN2  at address 1F3A:028D\r\n";

std::string root_lines() {
  std::string text;
  for (int k = 1; k <= 60; ++k) text += "root only " + std::to_string(k) + "\r\n";
  return text;
}

std::string attacker_lines(int count) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += "alice " + std::to_string(k) + "\r\n";
  return text;
}

// base/ is root's (0755) with KOSLAN.CFG naming A\APP.CFG; A/ and A/app.cfg are nobody's; V/ is
// root-only (0700) and holds secret.cfg (root, 0600). Root runs in base/.
struct Scene {
  Scene() {
    nobody = support::user("nobody");
    EXPECT_EQ(::mkdir((base / "A").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
    base.write("KOSLAN.CFG", "ROOT\r\nA\\APP.CFG\r\n");
    base.write("A/app.cfg", support::numbered_lines(60));
    base.write("V/secret.cfg", root_lines());
    ::chmod((base / "V/secret.cfg").c_str(), 0600);
    EXPECT_EQ(::chown((base / "A").c_str(), nobody.uid, nobody.gid), 0);
    EXPECT_EQ(::chown((base / "A/app.cfg").c_str(), nobody.uid, nobody.gid), 0);
    secret_before = support::state_of(base / "V/secret.cfg");
  }

  std::string target() const { return base / "A/app.cfg"; }
  // The root-only directory holds exactly what it held, unchanged.
  void expect_root_files_untouched() const {
    EXPECT_EQ(support::state_of(base / "V/secret.cfg"), secret_before);
    struct stat info {};
    ASSERT_EQ(::stat((base / "V/secret.cfg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(support::state_of(base / "V/nologin").exists, false);
    EXPECT_EQ(support::leftovers(base / "V"), std::vector<std::string>{});
  }
  // As nobody: `name` in A/ becomes a link to `text`, in one rename.
  bool plant_link(const std::string& text) const {
    AsUser as(nobody);
    const std::string staged = base / "A/.staged";
    return ::symlink(text.c_str(), staged.c_str()) == 0 &&
           ::rename(staged.c_str(), target().c_str()) == 0;
  }

  TempDir base;
  support::Identity nobody;
  support::NameState secret_before;
};

// An exclusive lock on `path` held by nobody, through a descriptor of the test's own.
struct LockAs {
  LockAs(const support::Identity& user, const std::string& path) {
    AsUser as(user);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~LockAs() { release(); }
  int fd = -1;
  bool locked = false;
};

// The run waits for its shared lock on the attacker's file, which the attacker holds; meanwhile
// a dangling link into the root-only directory takes the name. The run must not create the
// file the link names there, nor anything else.
TEST(OtherUserAttack, ADanglingLinkSwappedInWhileTheRunWaitsForItsReadCreatesNothing) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  Scene scene;
  LockAs lock(scene.nobody, scene.target());
  ASSERT_TRUE(lock.locked);
  TempDir logs;
  const pid_t run = support::spawn_traced(scene.base.path(), logs / "log", logs / "out");
  // The opening of the target for reading shows; the lock is still held then.
  ASSERT_TRUE(support::wait_for_text(logs / "log", "app.cfg\", O_RDONLY"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(scene.plant_link("../V/nologin"));
  lock.release();
  const int status = support::wait_or_kill(run, 30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(logs.read("out"), kPermissionDenied);
  scene.expect_root_files_untouched();
  EXPECT_EQ(support::state_of(scene.target()).content, "../V/nologin");
}

// The target is a pipe: the attacker writes 51 lines, swaps a link to the root-only file in for
// the pipe's name, then writes line 52. The run read the pipe and must not write the root-only
// file.
TEST(OtherUserAttack, APipeReadAndThenSwappedForALinkNeverLeadsTheWriteElsewhere) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  Scene scene;
  int pipe_end = -1;
  {
    AsUser as(scene.nobody);
    ASSERT_EQ(::unlink(scene.target().c_str()), 0);
    ASSERT_EQ(::mkfifo(scene.target().c_str(), 0644), 0);
    pipe_end = ::open(scene.target().c_str(), O_RDWR | O_CLOEXEC);
  }
  ASSERT_GE(pipe_end, 0);
  const std::string first = attacker_lines(51);
  ASSERT_EQ(::write(pipe_end, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  TempDir logs;
  const pid_t run = support::spawn_traced(scene.base.path(), logs / "log", logs / "out");
  ASSERT_TRUE(support::wait_for_text(logs / "log", "app.cfg\", O_RDONLY"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(scene.plant_link("../V/secret.cfg"));
  const std::string last = "alice 52\r\n";
  ASSERT_EQ(::write(pipe_end, last.data(), last.size()), static_cast<ssize_t>(last.size()));
  ::close(pipe_end);
  const int status = support::wait_or_kill(run, 30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(logs.read("out"), kPermissionDenied);
  scene.expect_root_files_untouched();
}

// The attacker removes the target while the run waits for its read; just after the run's
// opening for writing finds no file, a link to the root-only file takes the name. Nothing may be
// created or emptied through the link.
TEST(OtherUserAttack, ALinkAppearingWhereTheTargetWentIsNeitherFollowedNorEmptied) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  // Where the opening for writing fails: found on a run with the same removal, not held.
  int ordinal = 0;
  {
    Scene clean;
    LockAs lock(clean.nobody, clean.target());
    TempDir logs;
    const pid_t run = support::spawn_traced(clean.base.path(), logs / "log", logs / "out");
    ASSERT_TRUE(support::wait_for_text(logs / "log", "app.cfg\", O_RDONLY"));
    {
      AsUser as(clean.nobody);
      ASSERT_EQ(::unlink(clean.target().c_str()), 0);
    }
    lock.release();
    ASSERT_TRUE(WIFEXITED(support::wait_or_kill(run, 30)));
    for (const support::TracedCall& call : support::calls_in(logs / "log")) {
      // The target was read, so the first look at its name that finds nothing is step 60's.
      if (call.name == "openat" && call.line.find("app.cfg\", O_") != std::string::npos &&
          call.line.find("ENOENT") != std::string::npos) {
        ordinal = call.ordinal;
        break;
      }
    }
  }
  ASSERT_GT(ordinal, 0) << "the failed opening for writing was not found";
  Scene scene;
  LockAs lock(scene.nobody, scene.target());
  TempDir logs;
  const pid_t run = support::spawn_traced(scene.base.path(), logs / "log", logs / "out", "openat",
                                          ordinal, 400000);
  ASSERT_TRUE(support::wait_for_text(logs / "log", "app.cfg\", O_RDONLY"));
  {
    AsUser as(scene.nobody);
    ASSERT_EQ(::unlink(scene.target().c_str()), 0);
  }
  lock.release();
  ASSERT_TRUE(support::wait_for_call(logs / "log", "openat", ordinal, 30));
  ASSERT_TRUE(scene.plant_link("../V/secret.cfg"));
  const int status = support::wait_or_kill(run, 30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(logs.read("out"), kPermissionDenied);
  scene.expect_root_files_untouched();
}

// A run held after reading its target (strace holds the return of the handle's close) while
// the target is edited twice, each edit a new file renamed over it as editors do: the run must
// not write the lines it read over the edits, whatever numbers the new files get.
TEST(OtherUserAttack, ATargetEditedTwiceWhileTheRunIsHeldKeepsTheSecondEdit) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nT.TXT\r\n");
  dir.write("t.txt", support::numbered_lines(60));
  // The first close of a handle on t.txt is that of the handle the lines were read through.
  int ordinal = 0;
  {
    TempDir logs;
    const pid_t run = support::spawn_traced(dir.path(), logs / "log", logs / "out");
    ASSERT_TRUE(WIFEXITED(support::wait_or_kill(run, 30)));
    for (const support::TracedCall& call : support::calls_in(logs / "log")) {
      if (call.name == "close" && call.line.find("/t.txt>") != std::string::npos) {
        ordinal = call.ordinal;
        break;
      }
    }
  }
  ASSERT_GT(ordinal, 0);
  dir.write("t.txt", support::numbered_lines(60));
  TempDir logs;
  const pid_t run =
      support::spawn_traced(dir.path(), logs / "log", logs / "out", "close", ordinal, 500000);
  ASSERT_TRUE(support::wait_for_call(logs / "log", "close", ordinal));
  for (const char* edit : {"first edit\r\n", "second edit\r\n"}) {
    dir.write("t.txt.new", edit);
    ASSERT_EQ(::rename((dir / "t.txt.new").c_str(), (dir / "t.txt").c_str()), 0);
  }
  const int status = support::wait_or_kill(run, 30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(logs.read("out"), kPermissionDenied);
  EXPECT_EQ(dir.read("t.txt"), "second edit\r\n");
}

// The call that ends the reading of `file` in a clean run in `directory` (the first close of a
// handle on it, or the giving up of its lock where that handle stays open as its witness): its
// name and number among the run's calls of that name; 0 when the run shows none.
std::pair<std::string, int> reading_end(const std::string& directory, const std::string& file) {
  TempDir logs;
  const pid_t run = support::spawn_traced(directory, logs / "log", logs / "out");
  if (!WIFEXITED(support::wait_or_kill(run, 30))) return {"", 0};
  for (const support::TracedCall& call : support::calls_in(logs / "log")) {
    const bool ends = call.name == "close" ||
                      (call.name == "flock" && call.line.find("LOCK_UN") != std::string::npos);
    if (ends && call.line.find("/" + file + ">") != std::string::npos) {
      return {call.name, call.ordinal};
    }
  }
  return {"", 0};
}

// The owner of the target's directory swaps a pipe in for the target once the run has read it:
// the opening for writing finds a pipe that is not the file read, and the run fails at once
// instead of waiting for a reader of that pipe for ever; the pipe's own reader sees no writer.
TEST(OtherUserAttack, APipeSwappedInForTheTargetAfterItsReadingNeverHoldsTheRun) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  std::pair<std::string, int> ending;
  {
    Scene clean;
    ending = reading_end(clean.base.path(), "app.cfg");
  }
  ASSERT_GT(ending.second, 0);
  Scene scene;
  TempDir logs;
  const pid_t run = support::spawn_traced(scene.base.path(), logs / "log", logs / "out",
                                          ending.first, ending.second, 500000);
  ASSERT_TRUE(support::wait_for_call(logs / "log", ending.first, ending.second));
  {
    AsUser as(scene.nobody);
    const std::string staged = scene.base / "A/.pipe";
    ASSERT_EQ(::mkfifo(staged.c_str(), 0666), 0);
    ASSERT_EQ(::rename(staged.c_str(), scene.target().c_str()), 0);
  }
  const int status = support::wait_or_kill(run, 20);
  ASSERT_TRUE(WIFEXITED(status)) << "the run waited for a reader of the pipe";
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(logs.read("out"), kPermissionDenied);
  EXPECT_EQ(support::state_of(scene.target()).type, static_cast<mode_t>(S_IFIFO));
  scene.expect_root_files_untouched();
}

// A user who may only read a root-owned directory, its target and its settings file holds an
// exclusive lock on all three: the run waits a bounded time for each and completes.
TEST(OtherUserAttack, LocksThatAnyReaderCanTakeOnlyDelayTheRun) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nT.TXT\r\n");
  dir.write("t.txt", support::numbered_lines(60));
  const support::Identity nobody = support::user("nobody");
  LockAs on_directory(nobody, dir.path());
  LockAs on_target(nobody, dir / "t.txt");
  LockAs on_settings(nobody, dir / "KOSLAN.CFG");
  ASSERT_TRUE(on_directory.locked && on_target.locked && on_settings.locked);
  support::RunOptions options;
  options.timeout_seconds = 60;
  const support::RunResult run = support::run_koslan2(dir.path(), options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(dir.read("t.txt"), support::with_line_19(support::numbered_lines(60), "NEW"));
  EXPECT_EQ(support::leftovers(dir.path()), std::vector<std::string>{});
}

// Held just before its exchange (the return of the new file's flush), the run's new file is
// moved away by the owner of the directory and a file of theirs takes its name: the run must
// not report success, and the target's name keeps the attacker's target.
TEST(OtherUserAttack, TheRunsNewFileMovedAwayBeforeTheExchangeFailsTheRun) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  Scene scene;
  TempDir logs;
  const pid_t run =
      support::spawn_traced(scene.base.path(), logs / "log", logs / "out", "fsync", 1, 500000);
  ASSERT_TRUE(support::wait_for_call(logs / "log", "fsync", 1));
  const std::vector<std::string> temporary = support::leftovers(scene.base / "A");
  ASSERT_EQ(temporary.size(), 1u);
  const std::string temp = scene.base / ("A/" + temporary[0]);
  {
    AsUser as(scene.nobody);
    ASSERT_EQ(::rename(temp.c_str(), (scene.base / "A/moved").c_str()), 0);
    support::write_file(scene.base / "A/planted", "the attacker's own file\r\n");
    ASSERT_EQ(::rename((scene.base / "A/planted").c_str(), temp.c_str()), 0);
  }
  const int status = support::wait_or_kill(run, 30);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(scene.base.read("A/app.cfg"), support::numbered_lines(60));
  EXPECT_EQ(support::read_file(temp), "the attacker's own file\r\n");
  scene.expect_root_files_untouched();
}

// A link of the attacker's leads to a pipe in the root-only directory: opening a device or a
// pipe can act by itself (a reader that comes along, a tape that rewinds), so the run refuses
// it at its opening for reading without ever opening it.
TEST(OtherUserAttack, APipeOrDeviceThatALinkOfAnotherUserLeadsToIsNeverOpened) {
  SKIP_IF_MISSING(support::missing_attack_tools());
  Scene scene;
  ASSERT_EQ(::mkfifo((scene.base / "V/pipe").c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (scene.base / "V/pipe").c_str(), IN_OPEN), 0);
  ASSERT_TRUE(scene.plant_link("../V/pipe"));
  TempDir logs;
  const pid_t run = support::spawn_traced(scene.base.path(), logs / "log", logs / "out");
  const int status = support::wait_or_kill(run, 10);
  ASSERT_TRUE(WIFEXITED(status)) << "the run waited on the pipe";
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(logs.read("out"),
            "\r\nPermission denied in line No line number in module KOSLAN2  at address "
            "1F3A:0071\r\n");
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the pipe was opened";
  ::close(watch);
  scene.expect_root_files_untouched();
}

// With only a few descriptors to spare, the run either completes or reports "Too many files",
// whichever file it cannot open or create; the target stays as it was then.
// Out of descriptors at an opening for reading (step 2 at 1F3A:0049, step 6 at 1F3A:0071) is a
// file not found; anywhere else (the opening for writing and the new file) too many files.
TEST(OtherUserAttack, TooFewDescriptorsAreReportedByTheOpeningWhereverTheyRunOut) {
#ifdef KOSLAN2_SANITIZED
  GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own before koslan2 starts";
#endif
  SKIP_IF_MISSING(support::missing_tool("prlimit"));
  const std::string old_bytes = support::numbered_lines(60);
  const std::string start = "\r\n";
  const std::string middle = " in line No line number in module KOSLAN2  at address 1F3A:";
  for (int limit = 3; limit <= 12; ++limit) {
    SCOPED_TRACE("descriptors: " + std::to_string(limit));
    TempDir dir;
    dir.write("KOSLAN.CFG", "NEW\r\nT.TXT\r\n");
    dir.write("t.txt", old_bytes);
    support::RunOptions options;
    options.wrapper = {"prlimit",
                       "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)};
    const support::RunResult run = support::run_koslan2(dir.path(), options);
    if (run.status == 0) {
      EXPECT_EQ(dir.read("t.txt"), support::with_line_19(old_bytes, "NEW"));
      continue;
    }
    ASSERT_GT(run.output.size(), 6u);
    const std::string offset = run.output.substr(run.output.size() - 6, 4);
    if (offset == "0049" || offset == "0071") {
      EXPECT_EQ(run.status, 53);
      EXPECT_EQ(run.output, start + "File not found" + middle + offset + "\r\n");
    } else {
      EXPECT_EQ(run.status, 67);
      EXPECT_EQ(run.output, start + "Too many files" + middle + offset + "\r\n");
    }
    EXPECT_EQ(dir.read("t.txt"), old_bytes);
    EXPECT_EQ(support::leftovers(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace

namespace {

// Who may steer a root run, on real directories: the run writes a target only where nobody but
// root could have chosen it, or where the one who could owns it.
struct SteeringCase {
  const char* name;
  // Prepares base/ (root's, 0755): KOSLAN.CFG naming D\T.TXT, D/ and D/t.txt, as root.
  std::function<void(const TempDir&, const support::Identity&)> prepare;
  int status;
  // Where a refusal is reported: at the opening of the settings file (0049), of the target for
  // reading (0071) or for writing (028D), the first that would act for another user.
  const char* address = "028D";
};

// Whether the kernel lets only a file's owner, or whoever may read and write it, give it a
// second name (fs.protected_hardlinks = 1): then such a name gives nobody a choice.
bool links_protected() {
  return support::read_file("/proc/sys/fs/protected_hardlinks") == "1\n";
}

void expect_steering(const SteeringCase& c, const support::Identity& user) {
  SCOPED_TRACE(c.name);
  TempDir base;
  ASSERT_EQ(::mkdir((base / "D").c_str(), 0755), 0);
  base.write("KOSLAN.CFG", "NEW\r\nD\\T.TXT\r\n");
  base.write("D/t.txt", support::numbered_lines(60));
  c.prepare(base, user);
  const support::RunResult run = support::run_koslan2(base.path());
  EXPECT_EQ(run.status, c.status);
  if (c.status == 0) {
    EXPECT_EQ(base.read("D/t.txt"), support::with_line_19(support::numbered_lines(60), "NEW"));
  } else {
    EXPECT_EQ(run.output,
              std::string("\r\nPermission denied in line No line number in module KOSLAN2  at "
                          "address 1F3A:") +
                  c.address + "\r\n");
    EXPECT_EQ(base.read("D/t.txt"), support::numbered_lines(60));
  }
}

void owned_by(const std::string& path, const support::Identity& user) {
  EXPECT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
}

// An access list that lets `uid` only read the file while its mode lets every user write it
// (owner, group, mask and others rw-; the user r--), in the kernel's binary form.
void set_access_list_reading_only(const std::string& path, uid_t uid) {
  const std::string acl = support::access_list({{support::kAclUserObj, 6},
                                                {support::kAclUser, 4, uid},
                                                {support::kAclGroupObj, 6},
                                                {support::kAclMask, 6},
                                                {support::kAclOther, 6}});
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << path << ": " << std::strerror(errno) << " (this file system keeps no access lists)";
}

TEST(OtherUserAttack, ARootRunWritesOnlyWhatNobodyElseCouldChooseOrWhatIsTheirs) {
  SKIP_IF_MISSING(support::missing_root("a root run on another user's files"));
  if (support::user("nobody").uid == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user nobody";
  const support::Identity nobody = support::user("nobody");
  const support::Identity daemon_group{0, 1};  // root, group daemon
  const SteeringCase cases[] = {
      {"root's directory, root's file", [](const TempDir&, const support::Identity&) {}, 0},
      {"the user's directory, the user's file",
       [](const TempDir& base, const support::Identity& user) {
         owned_by(base / "D", user);
         owned_by(base / "D/t.txt", user);
       },
       0},
      {"the user's directory, root's file",
       [](const TempDir& base, const support::Identity& user) { owned_by(base / "D", user); }, 70},
      {"root's directory, a link of the user's to root's file",
       [](const TempDir& base, const support::Identity& user) {
         ASSERT_EQ(::rename((base / "D/t.txt").c_str(), (base / "D/real.txt").c_str()), 0);
         ASSERT_EQ(::symlink("real.txt", (base / "D/t.txt").c_str()), 0);
         owned_by(base / "D/t.txt", user);
       },
       70},
      {"a directory every user may write",
       [](const TempDir& base, const support::Identity&) { ::chmod((base / "D").c_str(), 0777); },
       70},
      // An open directory, a working directory or a bind mount lets a user reach a directory
      // they may not reach by its path: what they may change there steers a run all the same.
      {"a directory every user may write inside one that only root may pass",
       [](const TempDir& base, const support::Identity&) {
         ::chmod(base.path().c_str(), 0700);
         ::chmod((base / "D").c_str(), 0777);
       },
       70},
      {"a settings file every user may write inside a directory that only root may pass",
       [](const TempDir& base, const support::Identity&) {
         ::chmod(base.path().c_str(), 0700);
         ::chmod((base / "KOSLAN.CFG").c_str(), 0666);
       },
       70},
      {"a link in a directory that only root may pass, up to a directory every user may write",
       [](const TempDir& base, const support::Identity&) {
         ::chmod((base / "D").c_str(), 0777);
         ASSERT_EQ(::mkdir((base / "P").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("../D/t.txt", (base / "P/t.txt").c_str()), 0);
         base.write("KOSLAN.CFG", "NEW\r\nP\\T.TXT\r\n");
       },
       70},
      {"a link in a directory that only root may pass, across to a directory every user may write",
       [](const TempDir& base, const support::Identity&) {
         ::chmod((base / "D").c_str(), 0777);
         ASSERT_EQ(::mkdir((base / "P").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((base / "D/t.txt").c_str(), (base / "P/t.txt").c_str()), 0);
         base.write("KOSLAN.CFG", "NEW\r\nP\\T.TXT\r\n");
       },
       70},
      {"a sticky directory every user may write, root's file",
       [](const TempDir& base, const support::Identity&) { ::chmod((base / "D").c_str(), 01777); },
       0},
      {"a sticky directory every user may write, a second name of root's file",
       [](const TempDir& base, const support::Identity&) {
         ::chmod((base / "D").c_str(), 01777);
         ASSERT_EQ(::link((base / "D/t.txt").c_str(), (base / "root.txt").c_str()), 0);
       },
       links_protected() ? 0 : 70},
      {"a sticky directory every user may write, a second name of root's link to root's file",
       [](const TempDir& base, const support::Identity&) {
         ::chmod((base / "D").c_str(), 01777);
         ASSERT_EQ(::rename((base / "D/t.txt").c_str(), (base / "real.txt").c_str()), 0);
         ASSERT_EQ(::symlink((base / "real.txt").c_str(), (base / "link").c_str()), 0);
         ASSERT_EQ(::link((base / "link").c_str(), (base / "D/t.txt").c_str()), 0);
       },
       70},
      {"a directory that another group may write",
       [daemon_group](const TempDir& base, const support::Identity&) {
         owned_by(base / "D", daemon_group);
         ::chmod((base / "D").c_str(), 0775);
       },
       70},
      {"the user's settings file naming root's file",
       [](const TempDir& base, const support::Identity& user) {
         owned_by(base / "KOSLAN.CFG", user);
       },
       70},
      {"the user's settings file naming the user's file",
       [](const TempDir& base, const support::Identity& user) {
         owned_by(base / "KOSLAN.CFG", user);
         owned_by(base / "D/t.txt", user);
       },
       0},
      {"a link of the user's to a root-only settings file, naming the user's file",
       [](const TempDir& base, const support::Identity& user) {
         ASSERT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
         ASSERT_EQ(::rename((base / "KOSLAN.CFG").c_str(), (base / "V/secret.cfg").c_str()), 0);
         ::chmod((base / "V/secret.cfg").c_str(), 0600);
         ASSERT_EQ(::symlink("V/secret.cfg", (base / "KOSLAN.CFG").c_str()), 0);
         owned_by(base / "KOSLAN.CFG", user);
         owned_by(base / "D/t.txt", user);
       },
       70, "0049"},
      {"a link of the user's to a settings file readable by all in a root-only directory",
       [](const TempDir& base, const support::Identity& user) {
         ASSERT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
         ASSERT_EQ(::rename((base / "KOSLAN.CFG").c_str(), (base / "V/shared.cfg").c_str()), 0);
         ::chmod((base / "V/shared.cfg").c_str(), 0644);
         ASSERT_EQ(::symlink("V/shared.cfg", (base / "KOSLAN.CFG").c_str()), 0);
         owned_by(base / "KOSLAN.CFG", user);
         owned_by(base / "D/t.txt", user);
       },
       70, "0049"},
      {"the user's directory closed to others, root's settings file readable by all in it",
       [](const TempDir& base, const support::Identity& user) {
         ASSERT_EQ(::mkdir((base / "H").c_str(), 0700), 0);
         ASSERT_EQ(::rename((base / "KOSLAN.CFG").c_str(), (base / "H/shared.cfg").c_str()), 0);
         ::chmod((base / "H/shared.cfg").c_str(), 0644);
         owned_by(base / "H", user);
         ASSERT_EQ(::symlink("H/shared.cfg", (base / "KOSLAN.CFG").c_str()), 0);
         owned_by(base / "D/t.txt", user);
       },
       0},
      {"a link of the user's to a settings file every user may read, naming the user's file",
       [](const TempDir& base, const support::Identity& user) {
         ASSERT_EQ(::rename((base / "KOSLAN.CFG").c_str(), (base / "shared.cfg").c_str()), 0);
         ::chmod((base / "shared.cfg").c_str(), 0644);
         ASSERT_EQ(::symlink("shared.cfg", (base / "KOSLAN.CFG").c_str()), 0);
         owned_by(base / "KOSLAN.CFG", user);
         owned_by(base / "D/t.txt", user);
       },
       0},
      {"a settings file every user may write",
       [](const TempDir& base, const support::Identity&) {
         ::chmod((base / "KOSLAN.CFG").c_str(), 0666);
       },
       70},
      // Whoever chose a file that every user may write could have written it: FAT, exFAT and
      // NTFS mounted without owners show every file and directory so.
      {"a directory every user may write, a file every user may write",
       [](const TempDir& base, const support::Identity&) {
         ::chmod((base / "D").c_str(), 0777);
         ::chmod((base / "D/t.txt").c_str(), 0666);
       },
       0},
      {"a settings file every user may write, naming a file every user may write",
       [](const TempDir& base, const support::Identity&) {
         ::chmod((base / "KOSLAN.CFG").c_str(), 0666);
         ::chmod((base / "D/t.txt").c_str(), 0666);
       },
       0},
      {"a link of the user's to a file every user may write in a root-only directory",
       [](const TempDir& base, const support::Identity& user) {
         ASSERT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
         ASSERT_EQ(::rename((base / "D/t.txt").c_str(), (base / "V/t.txt").c_str()), 0);
         ::chmod((base / "V/t.txt").c_str(), 0666);
         ASSERT_EQ(::symlink("../V/t.txt", (base / "D/t.txt").c_str()), 0);
         owned_by(base / "D/t.txt", user);
       },
       70, "0071"},
      {"a link of the user's to a file every user may write in a third user's closed directory",
       [](const TempDir& base, const support::Identity& user) {
         const support::Identity third = support::user("daemon");
         ASSERT_NE(third.uid, static_cast<uid_t>(-1)) << "no user daemon";
         ASSERT_EQ(::mkdir((base / "B").c_str(), 0700), 0);
         ASSERT_EQ(::rename((base / "D/t.txt").c_str(), (base / "B/t.txt").c_str()), 0);
         ::chmod((base / "B/t.txt").c_str(), 0666);
         owned_by(base / "B", third);
         owned_by(base / "B/t.txt", third);
         ASSERT_EQ(::symlink("../B/t.txt", (base / "D/t.txt").c_str()), 0);
         owned_by(base / "D/t.txt", user);
       },
       70, "0071"},
      {"a directory every user may write, a file whose access list keeps one user from it",
       [nobody](const TempDir& base, const support::Identity&) {
         ::chmod((base / "D").c_str(), 0777);
         ::chmod((base / "D/t.txt").c_str(), 0666);
         set_access_list_reading_only(base / "D/t.txt", nobody.uid);
       },
       70},
  };
  for (const SteeringCase& c : cases) expect_steering(c, nobody);
}

// An access ACL that gives `user` the rights `rights` beside the owner's rw(x) and read for the
// rest: user::rw(x) user:<user>:<rights> group::r-(x) mask::<rights> other::r-(x).
std::string acl_letting(const support::Identity& user, std::uint16_t rights, bool directory) {
  const std::uint16_t search = directory ? 1 : 0;
  return support::access_list({{support::kAclUserObj, static_cast<std::uint16_t>(6 | search)},
                               {support::kAclUser, rights, user.uid},
                               {support::kAclGroupObj, static_cast<std::uint16_t>(4 | search)},
                               {support::kAclMask, rights},
                               {support::kAclOther, static_cast<std::uint16_t>(4 | search)}});
}

void let_write(const std::string& path, const support::Identity& user, bool directory) {
  const std::string acl = acl_letting(user, directory ? 7 : 6, directory);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << path;
}

TEST(OtherUserAttack, AnotherUserWhomAnAccessListLetsWriteSteersLikeAnyone) {
  SKIP_IF_MISSING(support::missing_root("a root run on files another user may write"));
  if (support::user("nobody").uid == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user nobody";
  const support::Identity nobody = support::user("nobody");
  {
    TempDir probe;
    probe.write("f", "");
    const std::string acl = acl_letting(nobody, 6, false);
    if (::setxattr((probe / "f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
        0) {
      GTEST_SKIP() << "the file system of the temporary directory keeps no access ACLs";
    }
  }
  const SteeringCase cases[] = {
      {"a settings file that the list lets the user write",
       [](const TempDir& base, const support::Identity& user) {
         let_write(base / "KOSLAN.CFG", user, false);
       },
       70},
      {"a directory that the list lets the user write",
       [](const TempDir& base, const support::Identity& user) {
         let_write(base / "D", user, true);
       },
       70},
      {"a sticky directory that the list lets the user write, a second name of root's file",
       [](const TempDir& base, const support::Identity& user) {
         ::chmod((base / "D").c_str(), 01755);
         let_write(base / "D", user, true);
         ASSERT_EQ(::link((base / "D/t.txt").c_str(), (base / "root.txt").c_str()), 0);
       },
       links_protected() ? 0 : 70},
      {"a directory whose list lets the user read only",
       [](const TempDir& base, const support::Identity& user) {
         const std::string acl = acl_letting(user, 5, true);
         ASSERT_EQ(
             ::setxattr((base / "D").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
             0);
       },
       0},
  };
  for (const SteeringCase& c : cases) expect_steering(c, nobody);
}

}  // namespace
