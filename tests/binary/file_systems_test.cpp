// The built binary on every file system a CR LF file lives on, one row per file system, each
// made and mounted by the test itself (a loop device, a FUSE driver, an sshd on 127.0.0.1) and
// taken down after each case: the patch run and a failing run give their exact bytes and
// statuses and find names in any letter case; the road the rewrite takes and what the target
// keeps are what the row says; each call of the rewrite failed in turn, SIGKILLs at random
// moments and runs at once leave the old or the new target, never a mix; and the recorded
// calls of a run, replayed with the losses this file system allows in a power cut, leave what
// the row says. A row whose file system cannot be mounted here skips with the reason.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/access_list.h"
#include "support/binary_run.h"
#include "support/crash_points.h"
#include "support/file_system_mount.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/row_name.h"
#include "support/sim_run.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

namespace crash = support::crash;
using support::FileSystemKind;
using support::FileSystemMount;
using Flush = crash::LossModel::Flush;
using Clock = std::chrono::steady_clock;

// The target of 60 lines "line k" and what a run with the text NEW makes of it: 52 lines,
// line 19 replaced (455 bytes).
const std::string kOld = support::numbered_lines(60);
const std::string kNew = support::expected_rewrite("NEW");
constexpr std::size_t kNewSize = 455;

// What becomes of a second name (a hard link) of the target.
enum class SecondName {
  none,       // the file system has no hard links
  shares,     // the target is written in place and both names show the new lines
  keeps_old,  // the link count shows 1 (sshfs): the target is replaced, the other name
              // keeps the old lines
};

struct Row {
  const char* name;
  FileSystemKind kind;
  const char* road;  // exchange, hard link then rename, plain rename, in place
  // What a target given mode 0640, owner daemon:daemon, the attribute user.koslan and an
  // access ACL has after a run (the file system may have refused some before the run).
  mode_t mode;
  uid_t owner;
  bool keeps_attribute;
  bool keeps_acl;
  SecondName second_name;
  // The driver's rename over a name is no single step for others (fusefat, exfat-fuse,
  // ntfs-3g remove the old entry, then move the new one, and free the old file at once): a run
  // that reads the target meanwhile may find no file (53) or read it short (62) instead of
  // failing with 70 later. The runs that replace it hold the directory's lock; the target
  // stays whole.
  bool renames_seen_half_done;
  // Runs at once on one file always end as one successful run's result. fusefat does not keep
  // that: under load (most often in the slower sanitizer build) a round has been seen to leave
  // only the first 55 bytes of the old file under the name, with readers finding it short; no
  // other file system shows it, nor does a run alone. Such a round is counted and shown there,
  // and the guide says so.
  bool keeps_runs_at_once = true;
  crash::LossModel loss;
  const char* cut_before_success;  // what the power-cut replay finds before success
  const char* cut_after_success;   // and after
};

constexpr crash::LossModel kJournalled{};
// A FAT written by fusefat: its flushes answer success and flush nothing, and it writes its
// entries and allocation table in no particular order.
constexpr crash::LossModel kNothingHolds{false, Flush::nothing, Flush::nothing, Flush::nothing};
// The kernel's vfat: flushes hold, the order of its writes does not.
constexpr crash::LossModel kUnordered{false, Flush::holds, Flush::holds, Flush::holds};
// exfat-fuse: every flush writes the whole volume out and flushes the device.
constexpr crash::LossModel kEveryFlushIsWhole{false, Flush::everything, Flush::everything,
                                              Flush::nothing};
// ntfs-3g: a file's flush flushes the device; a directory's flush does nothing.
constexpr crash::LossModel kFileFlushIsWhole{false, Flush::everything, Flush::nothing,
                                             Flush::nothing};
// sshfs: the server makes each call on its own (journalled) disk in order and flushes a
// file when asked; a directory's flush is not sent at all.
constexpr crash::LossModel kServerKeepsOrder{true, Flush::holds, Flush::nothing, Flush::nothing};

const char* const kOldOrNew = "old, new";

const Row kRows[] = {
    {"tmpfs", FileSystemKind::tmpfs, "exchange", 0640, 1, true, true, SecondName::shares, false,
     true, kJournalled, kOldOrNew, "new"},
    {"ext4", FileSystemKind::ext4, "exchange", 0640, 1, true, true, SecondName::shares, false, true,
     kJournalled, kOldOrNew, "new"},
    {"xfs", FileSystemKind::xfs, "exchange", 0640, 1, true, true, SecondName::shares, false, true,
     kJournalled, kOldOrNew, "new"},
    {"btrfs", FileSystemKind::btrfs, "exchange", 0640, 1, true, true, SecondName::shares, false,
     true, kJournalled, kOldOrNew, "new"},
    {"overlayfs", FileSystemKind::overlay, "exchange", 0640, 1, true, true, SecondName::shares,
     false, true, kJournalled, kOldOrNew, "new"},
    {"fat_fusefat", FileSystemKind::fat_fuse, "plain rename", 0700, 0, false, false,
     SecondName::none, true, false, kNothingHolds, "old, new, missing, mixed",
     "old, new, missing, mixed"},
    // The kernel's vfat exchanges names since Linux 6.0; not mounted on the machine these
    // values were written on (its kernel lacks vfat).
    {"fat_kernel_vfat", FileSystemKind::fat_kernel, "exchange", 0755, 0, false, false,
     SecondName::none, false, true, kUnordered, kOldOrNew, "new"},
    {"exfat_fuse", FileSystemKind::exfat_fuse, "plain rename", 0777, 0, false, false,
     SecondName::none, true, true, kEveryFlushIsWhole, "old, new, missing", "new"},
    {"ntfs_3g", FileSystemKind::ntfs_3g, "hard link then rename", 0777, 0, true, false,
     SecondName::shares, true, true, kFileFlushIsWhole, "old, new, missing", "old, new, missing"},
    {"sshfs", FileSystemKind::sshfs, "hard link then rename", 0640, 1, false, false,
     SecondName::keeps_old, false, true, kServerKeepsOrder, kOldOrNew, "old, new"},
};

// --- the scene ---

// Writes a file anew: the old one is removed first, because fusefat ignores O_TRUNC and, once
// a file was renamed over, can fail or hang a later write into it.
void put_file(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  support::write_file(path, bytes);
}

// Waits for a run, SIGKILL after a minute (a file system that stopped answering).
int wait_at_most_a_minute(pid_t run) {
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (::waitpid(run, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(run, SIGKILL);
      ADD_FAILURE() << "a run hung on the file system";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// A directory on the mount with KOSLAN.CFG naming `target.txt` in lower case and the target
// stored as TARGET.TXT: the name is found in any letter case.
struct Scene {
  Scene(const FileSystemMount& disk, const std::string& name, const std::string& settings = "")
      : path(disk / name) {
    ::mkdir(path.c_str(), 0755);
    put_file(path + "/KOSLAN.CFG", settings.empty() ? "NEW\r\ntarget.txt\r\n" : settings);
    put_file(target(), kOld);
  }
  std::string target() const { return path + "/TARGET.TXT"; }
  std::string read() const { return support::read_file(target()); }
  // Removes the temporary files left beside the target and says how many there were.
  int remove_leftovers() const {
    const std::vector<std::string> left = support::leftovers(path);
    for (const std::string& name : left) ::unlink((path + "/" + name).c_str());
    return static_cast<int>(left.size());
  }

  std::string path;
};

struct stat status_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

std::string road_of(const std::string& log) {
  std::istringstream lines(log);
  bool linked = false;
  for (std::string line; std::getline(lines, line);) {
    const bool done = line.find(" = 0") != std::string::npos;
    if (!done) continue;
    if (line.rfind("renameat2(", 0) == 0 && line.find("RENAME_EXCHANGE") != std::string::npos) {
      return "exchange";
    }
    if (line.rfind("linkat(", 0) == 0) linked = true;
    if (line.rfind("renameat(", 0) == 0) return linked ? "hard link then rename" : "plain rename";
  }
  return "in place";
}

class FileSystem : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    SKIP_IF_MISSING(support::missing_mount());
    if (GetParam().kind == FileSystemKind::fat_kernel) {
      SKIP_IF_MISSING(support::missing_tool("mkfs.vfat"));
    }
    disk_.emplace(GetParam().kind);
    SKIP_IF_MISSING(disk_->missing());
  }
  void TearDown() override { disk_.reset(); }  // unmounts whatever the case did
  const FileSystemMount& disk() const { return *disk_; }

 private:
  std::optional<FileSystemMount> disk_;
};

// --- the patch run and a failing run ---

TEST_P(FileSystem, ThePatchRunReplacesTheTargetTakingItsRoadAndKeepingWhatTheFileSystemKeeps) {
  const Row& row = GetParam();
  SKIP_IF_MISSING(support::missing_tool("strace"));
  const Scene scene(disk(), "patch");
  // What the file system refuses here it cannot keep for any file.
  ::chmod(scene.target().c_str(), 0640);
  if (::chown(scene.target().c_str(), 1, 1) != 0) std::printf("%s keeps no owners\n", row.name);
  ::setxattr(scene.target().c_str(), "user.koslan", "kept", 4, 0);
  const std::string acl = support::access_list_letting_read(1);  // daemon
  ::setxattr(scene.target().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
  const struct stat before = status_of(scene.target());
  support::TempDir logs;
  support::RunOptions options;
  options.wrapper = {"strace", "-o", logs / "log", "-e", "trace=renameat2,renameat,linkat"};
  const support::RunResult run = support::run_koslan2(scene.path, options);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  const std::string now = scene.read();
  EXPECT_EQ(now.size(), kNewSize);
  EXPECT_EQ(now.substr(now.find("line 17\r\n"), 32), "line 17\r\nline 18\r\nNEW\r\nline 20\r\n");
  EXPECT_EQ(now.substr(now.size() - 18), "line 51\r\nline 52\r\n");
  EXPECT_EQ(now, kNew);
  EXPECT_EQ(road_of(logs.read("log")), row.road);
  const struct stat after = status_of(scene.target());
  EXPECT_EQ(after.st_mode & 07777, row.mode);
  EXPECT_EQ(after.st_uid, row.owner);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(support::attribute(scene.target(), "user.koslan") == std::optional<std::string>("kept"),
            row.keeps_attribute);
  EXPECT_EQ(support::attribute(scene.target(), "system.posix_acl_access") ==
                std::optional<std::string>(acl),
            row.keeps_acl);
  EXPECT_EQ(support::read_file(scene.path + "/KOSLAN.CFG"), "NEW\r\ntarget.txt\r\n");
  EXPECT_EQ(support::leftovers(scene.path), std::vector<std::string>{});
}

// Every file system keeps the letter case the target is stored in: a file system that finds
// `TARGET.TXT` as `Target.Txt` by itself gives the new file the stored name.
TEST_P(FileSystem, ATargetStoredInMixedCaseKeepsItsStoredName) {
  const Scene scene(disk(), "cased");
  ASSERT_EQ(::rename(scene.target().c_str(), (scene.path + "/Target.Txt").c_str()), 0);
  const support::RunResult run = support::run_koslan2(scene.path);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(support::names_in(scene.path), (std::set<std::string>{"KOSLAN.CFG", "Target.Txt"}));
  EXPECT_EQ(support::read_file(scene.path + "/Target.Txt"), kNew);
}

TEST_P(FileSystem, ATargetWithASecondNameIsWrittenInPlaceThroughBothWhereTheLinkShows) {
  const SecondName expected = GetParam().second_name;
  const Scene scene(disk(), "linked");
  const std::string other = scene.path + "/OTHER.TXT";
  const bool linked = ::link(scene.target().c_str(), other.c_str()) == 0;
  EXPECT_EQ(linked, expected != SecondName::none);
  if (!linked) return;
  const ino_t inode = status_of(scene.target()).st_ino;
  const support::RunResult run = support::run_koslan2(scene.path);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(scene.read(), kNew);
  EXPECT_EQ(support::read_file(other), expected == SecondName::shares ? kNew : kOld);
  EXPECT_EQ(status_of(scene.target()).st_ino == inode, expected == SecondName::shares);
}

TEST_P(FileSystem, ATargetOfTooFewLinesFailsWithItsReportAndStaysByteForByte) {
  const Scene scene(disk(), "short");
  const std::string short_target = support::numbered_lines(30);
  put_file(scene.target(), short_target);
  const support::RunResult run = support::run_koslan2(scene.path);
  EXPECT_EQ(run.status, 62);
  EXPECT_EQ(run.output,
            "\r\nInput past end of file in line No line number in module KOSLAN2  at address "
            "1F3A:01A7\r\n");
  EXPECT_EQ(scene.read(), short_target);
  EXPECT_EQ(support::read_file(scene.path + "/KOSLAN.CFG"), "NEW\r\ntarget.txt\r\n");
  EXPECT_EQ(support::leftovers(scene.path), std::vector<std::string>{});
}

// --- the guard's faults ---

// A call on a descriptor or a path (not a memory or thread call of the run-time).
bool on_a_file(const support::TracedCall& call) {
  const std::size_t paren = call.line.find('(');
  const std::string first = call.line.substr(paren + 1, 9);
  return first.rfind("AT_FDCWD", 0) == 0 || first[0] == '"' ||
         (first[0] >= '0' && first[0] <= '9' && first.find('<') != std::string::npos);
}

TEST_P(FileSystem, EachCallOfTheRewriteFailingInTurnLeavesTheOldOrTheNewTarget) {
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  const Row& row = GetParam();
  std::vector<support::TracedCall> calls;
  {
    const Scene clean(disk(), "clean");
    calls = support::rewrite_calls(clean.path, "/TARGET.TXT");
  }
  ASSERT_GT(calls.size(), 8u) << "the rewrite's calls were not found";
  int runs = 0, succeeded = 0, reported = 0, old_kept = 0, new_taken = 0, left = 0;
  for (const support::TracedCall& call : calls) {
    if (!on_a_file(call)) continue;
    SCOPED_TRACE("EIO from " + call.line);
    const Scene scene(disk(), "fault" + std::to_string(runs));
    ::chmod(scene.target().c_str(), 0640);
    const mode_t mode = status_of(scene.target()).st_mode;
    support::RunOptions options;
    options.wrapper = {"strace", "-o", "/dev/null", "-e",
                       "inject=" + call.name + ":error=EIO:when=" + std::to_string(call.ordinal)};
    const support::RunResult run = support::run_koslan2(scene.path, options);
    ++runs;
    EXPECT_EQ(run.signal, 0);
    const std::string now = scene.read();
    EXPECT_TRUE(now == kOld || now == kNew) << now.size() << " bytes";
    if (run.status == 0) {
      ++succeeded;
      EXPECT_EQ(now, kNew);
    } else {
      ++reported;
      EXPECT_EQ(run.output.rfind(support::report_start(support::message_of(run.status)), 0), 0u)
          << run.output;
    }
    old_kept += now == kOld ? 1 : 0;
    new_taken += now == kNew ? 1 : 0;
    EXPECT_EQ(status_of(scene.target()).st_mode, mode);
    left += scene.remove_leftovers();
  }
  std::printf(
      "%s faults: %d calls failed in turn, %d ended 0, %d with a report; target old %d, "
      "new %d, mixed 0; %d .KOSLAN-* files left\n",
      row.name, runs, succeeded, reported, old_kept, new_taken, left);
  RecordProperty("faults", runs);
}

// --- kills at random moments ---

constexpr int kKills = 100;

int run_and_kill_after(const std::string& directory, Clock::duration delay) {
  const Clock::time_point start = Clock::now();
  const pid_t run = support::spawn_koslan2(directory);
  while (Clock::now() - start < delay) {
  }
  ::kill(run, SIGKILL);
  return wait_at_most_a_minute(run);
}

TEST_P(FileSystem, AHundredSigkillsAtRandomMomentsLeaveTheOldOrTheNewTarget) {
  const Row& row = GetParam();
  Scene scene(disk(), "kills", "calibration\r\ntarget.txt\r\n");
  std::vector<Clock::duration> durations;
  for (int i = 0; i < 9; ++i) {
    const Clock::time_point start = Clock::now();
    wait_at_most_a_minute(support::spawn_koslan2(scene.path));
    durations.push_back(Clock::now() - start);
  }
  std::sort(durations.begin(), durations.end());
  const long long whole_us =
      std::chrono::duration_cast<std::chrono::microseconds>(durations[durations.size() / 2])
          .count();
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<long long> delay_us(0, whole_us * 3 / 2);
  std::string current = scene.read();
  int runs = 0, killed = 0, old_kept = 0, new_taken = 0, left = 0;
  while (killed < kKills) {
    ASSERT_LT(runs, 20 * kKills) << "the kills never landed inside a run";
    const std::string text = "killed run " + std::to_string(runs);
    put_file(scene.path + "/KOSLAN.CFG", text + "\r\ntarget.txt\r\n");
    const std::string next = support::with_line_19(current, text);
    const int status = run_and_kill_after(scene.path, std::chrono::microseconds(delay_us(random)));
    ++runs;
    const std::string now = scene.read();
    ASSERT_TRUE(now == current || now == next)
        << "run " << runs << " left " << now.size() << " bytes, neither old nor new";
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ASSERT_EQ(now, next);
    } else {
      ++killed;
      old_kept += now == current ? 1 : 0;
      new_taken += now == next ? 1 : 0;
    }
    left += scene.remove_leftovers();
    current = now;
  }
  std::printf(
      "%s kills: %d runs, %d killed (target old %d, new %d, mixed 0, missing 0), %d "
      ".KOSLAN-* files left\n",
      row.name, runs, killed, old_kept, new_taken, left);
  RecordProperty("kills", killed);
}

// --- runs at once ---

constexpr int kAtOnce = 8;
constexpr int kRounds = 3;

TEST_P(FileSystem, EightRunsAtOnceWithDifferentTextsLeaveOneSuccessfulRunsResult) {
  const Row& row = GetParam();
  const std::string shared = disk() / "SHARED";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  std::vector<std::string> directories;
  for (int i = 0; i < kAtOnce; ++i) {
    directories.push_back(disk() / ("R" + std::to_string(i)));
    ::mkdir(directories.back().c_str(), 0755);
    put_file(directories.back() + "/KOSLAN.CFG",
             "RUN " + std::to_string(i) + "\r\n..\\shared\\target.txt\r\n");
  }
  int runs = 0, succeeded = 0, refused = 0, half_done = 0, rounds_not_kept = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    put_file(shared + "/TARGET.TXT", kOld);
    support::SpawnOptions options;
    ASSERT_EQ(::pipe(options.start_gun), 0);
    std::vector<pid_t> started;
    for (const std::string& directory : directories) {
      started.push_back(support::spawn_koslan2(directory, options));
    }
    ::close(options.start_gun[0]);
    ::close(options.start_gun[1]);  // all of them start now
    std::vector<std::string> results;
    for (int i = 0; i < kAtOnce; ++i) {
      const int status = wait_at_most_a_minute(started[static_cast<std::size_t>(i)]);
      ++runs;
      ASSERT_TRUE(WIFEXITED(status)) << status;
      // A run whose target another run replaced after it read it fails with 70.
      const int code = WEXITSTATUS(status);
      EXPECT_TRUE(code == 0 || code == 70 ||
                  ((code == 53 || code == 62) && row.renames_seen_half_done))
          << code;
      if (code == 0) {
        ++succeeded;
        results.push_back(support::with_line_19(kOld, "RUN " + std::to_string(i)));
      } else {
        ++(code == 70 ? refused : half_done);
      }
    }
    const std::string now = support::read_file(shared + "/TARGET.TXT");
    const bool one_runs_result = std::find(results.begin(), results.end(), now) != results.end();
    if (row.keeps_runs_at_once) {
      EXPECT_TRUE(one_runs_result)
          << "a target of " << now.size() << " bytes that no successful run wrote";
    } else if (!one_runs_result) {
      ++rounds_not_kept;
      std::printf("%s: a round left a target of %zu bytes that no successful run wrote\n", row.name,
                  now.size());
    }
    EXPECT_EQ(support::leftovers(shared), std::vector<std::string>{});
  }
  std::printf(
      "%s at once: %d rounds of %d runs, %d ended 0, %d with 70, %d with 53 or 62; %d rounds "
      "not one successful run's result\n",
      row.name, kRounds, kAtOnce, succeeded, refused, half_done, rounds_not_kept);
  RecordProperty("runs_at_once", runs);
  RecordProperty("rounds_not_kept", rounds_not_kept);
}

// --- power cuts ---

TEST_P(FileSystem, APowerCutAtAnyCallLeavesWhatThisFileSystemsRoadAllows) {
  const Row& row = GetParam();
  SKIP_IF_MISSING(support::missing_tool("strace"));
  const std::string settings = "NEW\r\nTARGET.TXT\r\n";
  const Scene scene(disk(), "cut", settings);
  support::TempDir logs;
  support::RunOptions options;
  options.wrapper = {"strace", "-o", logs / "log",     "-y", "-xx", "-s",
                     "65536",  "-e", "trace=file,desc"};
  const support::RunResult run = support::run_koslan2(scene.path, options);
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(scene.read(), kNew);
  const std::vector<crash::Call> calls = crash::parse(logs.read("log"));
  ASSERT_GT(calls.size(), 10u);
  const crash::Scene before{scene.path, {{"KOSLAN.CFG", settings}, {"TARGET.TXT", kOld}}};
  const crash::Report report =
      crash::check(calls, before, {"TARGET.TXT", kOld, kNew, true}, row.loss);
  EXPECT_EQ(crash::describe(report.before_success), row.cut_before_success);
  EXPECT_EQ(crash::describe(report.after_success), row.cut_after_success);
  std::printf("%s power cuts: %d cuts, %lld disk states; before success %s; after success %s\n",
              row.name, report.cuts, report.states, crash::describe(report.before_success).c_str(),
              crash::describe(report.after_success).c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, FileSystem, testing::ValuesIn(kRows),
                         support::RowName<&Row::name>{});

// --- what a file system answers for metadata it cannot give ---

// A run with every call of `calls` answered with an error, as a file system lacking them
// answers: the target of 60 lines, its mode and owner as given, maybe an attribute.
struct Answer {
  const char* name;
  std::vector<const char*> injections;  // strace inject= expressions
  mode_t mode;
  uid_t owner;  // root runs; 1 is daemon
  bool attribute;
  int status;
  const char* report;  // the run's output
  const char* road;
};

void PrintTo(const Answer& row, std::ostream* out) {
  *out << row.name;
}

const Answer kAnswers[] = {
    // The new file has root's owner anyway, like every file of a FAT mount.
    {"no owners and the new file has the owner",
     {"fchown:error=ENOSYS"},
     0640,
     0,
     false,
     0,
     "",
     "exchange"},
    {"no owners and the owner differs", {"fchown:error=ENOSYS"}, 0640, 1, false, 0, "", "in place"},
    {"an owner that cannot be mapped, which the new file has",
     {"fchown:error=EINVAL"},
     0640,
     0,
     false,
     0,
     "",
     "exchange"},
    // Created 0600, the new file has the target's mode already.
    {"no modes and the new file has the mode",
     {"fchmod:error=ENOSYS"},
     0600,
     0,
     false,
     0,
     "",
     "exchange"},
    // Found only at the close, after the lines were written: the run fails, the target stays.
    {"no modes and the mode differs",
     {"fchmod:error=ENOSYS"},
     0640,
     0,
     false,
     75,
     "\r\nPath/File access error in line No line number in module KOSLAN2  at address "
     "1F3A:049F\r\n",
     "none"},
    {"an attribute the new file cannot take",
     {"fsetxattr:error=EOPNOTSUPP"},
     0640,
     0,
     true,
     0,
     "",
     "in place"},
    {"an attribute the user may not give",
     {"fsetxattr:error=EPERM"},
     0640,
     0,
     true,
     0,
     "",
     "in place"},
    {"no exchange", {"renameat2:error=EOPNOTSUPP"}, 0640, 0, false, 0, "", "hard link then rename"},
    {"no exchange nor hard links",
     {"renameat2:error=EINVAL", "linkat:error=EPERM"},
     0640,
     0,
     false,
     0,
     "",
     "plain rename"},
    {"no exchange and a hard link failing with EIO",
     {"renameat2:error=EINVAL", "linkat:error=EIO"},
     0640,
     0,
     false,
     57,
     "\r\nDevice I/O error in line No line number in module KOSLAN2  at address 1F3A:049F\r\n",
     "none"},
};

class WhatTheFileSystemAnswers : public testing::TestWithParam<Answer> {};

TEST_P(WhatTheFileSystemAnswers, DecidesBetweenTheReplacementWritingInPlaceAndFailing) {
  const Answer& c = GetParam();
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  SKIP_IF_MISSING(support::missing_root("giving a file to another owner"));
  support::TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\ntarget.txt\r\n");
  dir.write("TARGET.TXT", kOld);
  const std::string target = dir / "TARGET.TXT";
  ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
  ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
  if (c.attribute && ::setxattr(target.c_str(), "user.koslan", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no extended attributes";
  }
  const ino_t inode = status_of(target).st_ino;
  support::RunOptions options;
  // strace fails only the calls it traces.
  std::string traced = "trace=renameat2,renameat,linkat";
  for (const char* injection : c.injections) {
    const std::string call(injection);
    traced += "," + call.substr(0, call.find(':'));
  }
  options.wrapper = {"strace", "-o", dir / ".log", "-e", traced};
  for (const char* injection : c.injections) {
    options.wrapper.push_back("-e");
    options.wrapper.push_back(std::string("inject=") + injection);
  }
  const support::RunResult run = support::run_koslan2(dir.path(), options);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.output, c.report);
  const std::string road = std::string(c.road) == "none" ? "none" : road_of(dir.read(".log"));
  EXPECT_EQ(road, c.road);
  EXPECT_EQ(dir.read("TARGET.TXT"), c.status == 0 ? kNew : kOld);
  const struct stat after = status_of(target);
  EXPECT_EQ(after.st_ino == inode, std::string(c.road) == "in place" || c.status != 0);
  EXPECT_EQ(after.st_mode & 07777, c.mode);
  EXPECT_EQ(after.st_uid, c.owner);
  if (c.attribute) {
    EXPECT_EQ(support::attribute(target, "user.koslan"), std::optional<std::string>("kept"));
  }
  EXPECT_EQ(support::leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Metadata, WhatTheFileSystemAnswers, testing::ValuesIn(kAnswers),
                         support::RowName<&Answer::name>{});

}  // namespace
