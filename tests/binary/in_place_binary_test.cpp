// The rewrite in place of the built binary on real files, on both roads there that ordinary users
// meet without knowing: a target with a second hard link, and a file of the user's own in a
// directory the user cannot write (0555). A full disk, a file-size limit or a fault the system
// reports leaves the old bytes; a kill while the lines are written leaves the old file; the new
// bytes are flushed before success; sixteen runs at once leave one run's result byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/messages.h"
#include "support/attack.h"
#include "support/binary_run.h"
#include "support/needs.h"
#include "support/row_name.h"
#include "support/sim_run.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace {

using support::report_at;

bool as_root() {
  return ::geteuid() == 0;
}

// strace, and one that can fail and hold back system calls (some kernels and containers
// forbid it).
std::string missing_injection() {
  if (std::string missing = support::missing_tool("strace"); !missing.empty()) return missing;
  const bool works = std::system(
                         "strace -o /dev/null -e inject=getpid:error=EIO:when=1 true >/dev/null "
                         "2>&1") == 0;
  return works ? "" : "strace cannot inject faults here";
}

// 52 lines "line k " and `width` x's, CR LF each; line 19 is "short".
std::string wide_lines(int width) {
  std::string text;
  for (int k = 1; k <= 52; ++k) {
    text += (k == 19 ? std::string("short")
                     : "line " + std::to_string(k) + " " +
                           std::string(static_cast<std::size_t>(width), 'x'));
    text += "\r\n";
  }
  return text;
}

// The text with its line 19 replaced (every line ends in CR LF).
std::string with_line_19(const std::string& text, const std::string& replacement) {
  std::size_t start = 0;
  for (int k = 1; k < 19; ++k) start = text.find("\r\n", start) + 2;
  const std::size_t end = text.find("\r\n", start);
  return text.substr(0, start) + replacement + text.substr(end);
}

// What a target holds, in short: "old", "new", or how long a file that is neither is.
std::string holding(const std::string& now, const std::string& old, const std::string& fresh) {
  if (now == old) return "old";
  if (now == fresh) return "new";
  return "neither: " + std::to_string(now.size()) + " bytes";
}

// The step at which the 512-byte request that holds byte `offset` of `text` is handed over: the
// step of the line that appends the first byte after that request, or the close.
int step_handing_over(const std::string& text, std::size_t offset) {
  const std::size_t next_request = (offset / 512 + 1) * 512;
  if (next_request >= text.size()) return 113;
  int line = 1;
  for (std::size_t at = text.find("\r\n"); at + 2 <= next_request; at = text.find("\r\n", at + 2)) {
    ++line;
  }
  return 60 + line;
}

enum class Road { hard_link, unwritable_directory };

struct RoadCase {
  const char* name;
  Road road;
};

void PrintTo(const RoadCase& road, std::ostream* out) {
  *out << road.name;
}

const RoadCase kRoads[] = {
    {"hard linked", Road::hard_link},
    {"unwritable directory", Road::unwritable_directory},
};

// What the road needs of the machine: as root, the directory the user cannot write needs nobody.
std::string missing_for(Road road) {
  if (road == Road::unwritable_directory && as_root()) return support::missing_other_user();
  return "";
}

// The name of a case of road and row, for INSTANTIATE_TEST_SUITE_P over both.
template <class Row>
std::string road_and_row(const ::testing::TestParamInfo<std::tuple<RoadCase, Row>>& info) {
  return support::test_name(std::string(std::get<0>(info.param).name) + " " +
                            std::get<1>(info.param).name);
}

// A directory `base`/d with KOSLAN.CFG naming t.txt and the old target, made to be written in
// place. A directory the user cannot write needs an ordinary user: as root the run is made as
// nobody, who owns the target; otherwise the user's own directory is made 0555.
class Scene {
 public:
  Scene(Road road, const std::string& base, const std::string& old, const std::string& replacement)
      : dir_(base + "/d") {
    ::mkdir(dir_.c_str(), 0755);
    support::write_file(dir_ + "/KOSLAN.CFG", replacement + "\r\nt.txt\r\n");
    support::write_file(target(), old);
    if (road == Road::hard_link) {
      EXPECT_EQ(::link(target().c_str(), (dir_ + "/other.txt").c_str()), 0);
      return;
    }
    if (as_root()) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody != nullptr) {
        EXPECT_EQ(::chown(target().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
      user_ = "nobody";
    }
    ::chmod(dir_.c_str(), 0555);
  }
  ~Scene() {
    ::chmod(dir_.c_str(), 0755);
    ::unlink((dir_ + "/other.txt").c_str());
    ::unlink(target().c_str());
    ::unlink((dir_ + "/KOSLAN.CFG").c_str());
    ::rmdir(dir_.c_str());
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const std::string& dir() const { return dir_; }
  std::string target() const { return dir_ + "/t.txt"; }
  std::string read() const { return support::read_file(target()); }
  ino_t inode() const {
    struct stat info {};
    ::stat(target().c_str(), &info);
    return info.st_ino;
  }
  // The command the binary runs under: the ordinary user first, then `wrapper`.
  std::vector<std::string> under(const std::vector<std::string>& wrapper) const {
    std::vector<std::string> command;
    if (!user_.empty()) command = {support::tool_path("runuser"), "-u", user_, "--"};
    command.insert(command.end(), wrapper.begin(), wrapper.end());
    return command;
  }
  support::RunResult run(const std::vector<std::string>& wrapper = {}) const {
    support::RunOptions options;
    options.wrapper = under(wrapper);
    return support::run_koslan2(dir_, options);
  }
  // The names beside the settings file, the target and its second link.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir_.c_str());
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != "KOSLAN.CFG" && name != "t.txt" &&
          name != "other.txt") {
        names.push_back(name);
      }
    }
    ::closedir(listing);
    return names;
  }

 private:
  std::string dir_;
  std::string user_;
};

class InPlaceBinary : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override { SKIP_IF_MISSING(missing_for(road())); }
  Road road() const { return GetParam().road; }
};

// A road and a row of a table: the cases of one behaviour on both roads.
template <class Row>
class InPlaceBinaryTable : public ::testing::TestWithParam<std::tuple<RoadCase, Row>> {
 protected:
  void SetUp() override { SKIP_IF_MISSING(missing_for(road())); }
  Road road() const { return std::get<0>(this->GetParam()).road; }
  const Row& row() const { return std::get<1>(this->GetParam()); }
};

// --- a full disk and a file-size limit ---

struct FullDisk {
  const char* name;
  int spare_blocks;         // blocks left free after the disk is filled
  std::string replacement;  // line 19 of the new file
};

void PrintTo(const FullDisk& full, std::ostream* out) {
  *out << full.name;
}

const FullDisk kFullDisks[] = {
    {"no block left and longer lines", 0, std::string(3700, 'R')},
    {"one block left and longer lines", 1, std::string(9000, 'R')},
    {"no block left and shorter lines", 0, "R"},
};

std::size_t free_blocks(const std::string& path) {
  struct statvfs info {};
  ::statvfs(path.c_str(), &info);
  return info.f_bfree;
}

// Fills the disk and leaves `spare` blocks of `block_size` free.
void fill(const support::Tmpfs& disk, int spare, std::size_t block_size) {
  const std::string block(block_size, 'F');
  for (int i = 0; i < spare; ++i) support::write_file(disk / ("spare" + std::to_string(i)), block);
  std::FILE* filler = std::fopen((disk / "filler").c_str(), "wb");
  std::setvbuf(filler, nullptr, _IONBF, 0);
  while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
  }
  std::fclose(filler);
  for (int i = 0; i < spare; ++i) ::unlink((disk / ("spare" + std::to_string(i))).c_str());
}

using InPlaceOnAFullDisk = InPlaceBinaryTable<FullDisk>;

TEST_P(InPlaceOnAFullDisk, FailsWhereTheRoomRunsOutAndLeavesTheOldBytes) {
  SKIP_IF_MISSING(support::missing_mount());
  const FullDisk& full = row();
  const std::string old = wide_lines(280);
  support::Tmpfs disk("size=96k");
  ASSERT_TRUE(disk.mounted());
  Scene scene(road(), disk.path(), old, full.replacement);
  struct statvfs info {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &info), 0);
  const std::size_t block = info.f_bsize;
  fill(disk, full.spare_blocks, block);
  const std::size_t before = free_blocks(disk.path());
  ASSERT_EQ(before, static_cast<std::size_t>(full.spare_blocks));

  const std::string fresh = with_line_19(old, full.replacement);
  // The old file's own blocks and the spare ones hold the new bytes up to here.
  const std::size_t room = (old.size() + block - 1) / block * block + full.spare_blocks * block;
  const support::RunResult run = scene.run();
  if (fresh.size() <= room) {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(holding(scene.read(), old, fresh), "new");
  } else {
    EXPECT_EQ(run.status, messages::kDiskFull);
    EXPECT_EQ(run.output, report_at(messages::kDiskFull, step_handing_over(fresh, room)));
    EXPECT_EQ(holding(scene.read(), old, fresh), "old");
    EXPECT_EQ(free_blocks(disk.path()), before) << "the room reserved is given back";
  }
  EXPECT_EQ(scene.others(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, InPlaceOnAFullDisk,
                         ::testing::Combine(::testing::ValuesIn(kRoads),
                                            ::testing::ValuesIn(kFullDisks)),
                         road_and_row<FullDisk>);

struct SizeLimit {
  const char* name;
  // The limit, from the old and the new length.
  std::size_t (*limit)(std::size_t old_length, std::size_t new_length);
};

void PrintTo(const SizeLimit& limit, std::ostream* out) {
  *out << limit.name;
}

const SizeLimit kSizeLimits[] = {
    {"half the old length", [](std::size_t old_length, std::size_t) { return old_length / 2; }},
    {"between the old and the new length",
     [](std::size_t old_length, std::size_t) { return old_length + 700; }},
    {"one byte short of the new length",
     [](std::size_t, std::size_t new_length) { return new_length - 1; }},
};

using InPlaceUnderASizeLimit = InPlaceBinaryTable<SizeLimit>;

TEST_P(InPlaceUnderASizeLimit, FailsWhereTheLimitIsReachedAndLeavesTheOldBytes) {
  SKIP_IF_MISSING(support::missing_tool("prlimit"));
  support::TempDir base;
  const std::string old = wide_lines(280);
  const std::string replacement(3700, 'R');
  const std::string fresh = with_line_19(old, replacement);
  const std::size_t limit = row().limit(old.size(), fresh.size());
  Scene scene(road(), base.path(), old, replacement);
  const support::RunResult run =
      scene.run({support::tool_path("prlimit"), "--fsize=" + std::to_string(limit)});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, messages::kDiskFull);
  EXPECT_EQ(run.output, report_at(messages::kDiskFull, step_handing_over(fresh, limit)));
  EXPECT_EQ(holding(scene.read(), old, fresh), "old");
}

INSTANTIATE_TEST_SUITE_P(Rows, InPlaceUnderASizeLimit,
                         ::testing::Combine(::testing::ValuesIn(kRoads),
                                            ::testing::ValuesIn(kSizeLimits)),
                         road_and_row<SizeLimit>);

// --- faults the system reports ---

struct CallFault {
  const char* name;
  const char* syscall;
  const char* error;  // an errno name, or "retval=N": the call returns N without an error
  int status;         // 0: the call is retried or done without, and the run succeeds; -1: it varies
};

std::string injection_of(const CallFault& fault) {
  const std::string error = fault.error;
  return error.rfind("retval=", 0) == 0 ? error : "error=" + error;
}

void PrintTo(const CallFault& fault, std::ostream* out) {
  *out << fault.name;
}

// Every call of each of these on the target fails in its own run.
const CallFault kFaults[] = {
    {"reserving EIO", "fallocate", "EIO", messages::kDeviceIoError},
    {"reserving ENOSPC", "fallocate", "ENOSPC", messages::kDiskFull},
    {"reserving EDQUOT", "fallocate", "EDQUOT", messages::kDiskFull},
    {"reserving EINTR", "fallocate", "EINTR", 0},
    {"reserving EOPNOTSUPP", "fallocate", "EOPNOTSUPP", 0},  // written without a reservation
    {"locking EIO", "flock", "EIO", 0},                      // read and written without a lock
    {"locking EINTR", "flock", "EINTR", 0},
    {"reading the old bytes EIO", "pread64", "EIO", messages::kDeviceIoError},
    {"writing EIO", "pwrite64", "EIO", messages::kDeviceIoError},
    {"writing ENOSPC", "pwrite64", "ENOSPC", messages::kDiskFull},
    {"writing EFBIG", "pwrite64", "EFBIG", messages::kDiskFull},
    {"writing EINTR", "pwrite64", "EINTR", 0},
    // A write that stores nothing is a full disk; a read cut short reads what is there.
    {"writing nothing", "pwrite64", "retval=0", messages::kDiskFull},
    {"reading the old bytes cut short", "pread64", "retval=0", 0},
    {"cutting EIO", "ftruncate", "EIO", messages::kDeviceIoError},
    {"cutting EROFS", "ftruncate", "EROFS", -1},
    {"flushing EIO", "fsync", "EIO", messages::kDeviceIoError},
    {"flushing ENOSPC", "fsync", "ENOSPC", messages::kDiskFull},
    {"flushing EINTR", "fsync", "EINTR", 0},
};

// How many calls of `syscall` a clean run makes on the target.
int calls_on_target(const Scene& scene, const std::string& syscall, const std::string& log) {
  const support::RunResult run =
      scene.run({"strace", "-o", log, "-e", "trace=" + syscall, "-P", scene.target()});
  EXPECT_EQ(run.status, 0) << run.output;
  std::istringstream lines(support::read_file(log));
  int calls = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(syscall + "(", 0) == 0) ++calls;
  }
  return calls;
}

using InPlaceUnderFaults = InPlaceBinaryTable<CallFault>;

TEST_P(InPlaceUnderFaults, EachCallOnTheTargetFailingInTurnLeavesTheOldBytesOrIsRetried) {
  SKIP_IF_MISSING(missing_injection());
  const CallFault& fault = row();
  support::TempDir base;
  support::TempDir logs;
  ::chmod(logs.path().c_str(), 0777);  // strace may run as nobody
  // Longer than one request and longer than the new lines, so that the file is also cut.
  const std::string old = wide_lines(60) + wide_lines(60);
  const std::string fresh = with_line_19(wide_lines(60), "NEW");
  int calls = 0;
  {
    Scene scene(road(), base.path(), old, "NEW");
    calls = calls_on_target(scene, fault.syscall, logs / "clean");
  }
  EXPECT_GT(calls, 0) << fault.syscall;
  for (int when = 1; when <= calls; ++when) {
    SCOPED_TRACE(std::string(fault.syscall) + " call " + std::to_string(when) + " fails with " +
                 fault.error);
    Scene scene(road(), base.path(), old, "NEW");
    const support::RunResult run =
        scene.run({"strace", "-o", logs / "faulty", "-e", std::string("trace=") + fault.syscall,
                   "-P", scene.target(), "-e",
                   std::string("inject=") + fault.syscall + ":" + injection_of(fault) +
                       ":when=" + std::to_string(when)});
    EXPECT_NE(support::read_file(logs / "faulty").find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(run.signal, 0);
    if (fault.status >= 0) {
      EXPECT_EQ(run.status, fault.status) << run.output;
    }
    if (run.status == 0) {
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(holding(scene.read(), old, fresh), "new");
    } else {
      EXPECT_EQ(run.output.rfind(support::report_start(support::message_of(run.status)), 0), 0u)
          << run.output;
      EXPECT_EQ(holding(scene.read(), old, fresh), "old");
    }
    EXPECT_EQ(scene.others(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, InPlaceUnderFaults,
                         ::testing::Combine(::testing::ValuesIn(kRoads),
                                            ::testing::ValuesIn(kFaults)),
                         road_and_row<CallFault>);

// --- a kill, and the flush ---

std::string text_of(const std::string& path) {
  try {
    return support::read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

// Sends `signal` to every koslan2 process working in `dir`.
void signal_runs_in(const std::string& dir, int signal) {
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (text_of("/proc/" + pid + "/comm") != "koslan2\n") continue;
    char cwd[4096] = {};
    if (::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1) <= 0) continue;
    if (dir == cwd) ::kill(std::stoi(pid), signal);
  }
  ::closedir(proc);
}

struct Stop {
  const char* name;
  int signal;
  const char* output;  // what the run writes on standard output
};

void PrintTo(const Stop& stop, std::ostream* out) {
  *out << stop.name;
}

const Stop kStops[] = {
    {"SIGKILL", SIGKILL, ""},
    {"SIGTERM", SIGTERM, "*Break*"},
    {"SIGHUP", SIGHUP, "*Break*"},
    {"SIGINT", SIGINT, "*Break*"},
};

using InPlaceStopped = InPlaceBinaryTable<Stop>;

TEST_P(InPlaceStopped, WhileTheLinesAreWrittenLeavesTheOldFile) {
  SKIP_IF_MISSING(missing_injection());
  const std::string old = wide_lines(280);
  support::TempDir base;
  support::TempDir out;
  ::chmod(out.path().c_str(), 0777);  // strace may run as nobody
  Scene scene(road(), base.path(), old, "NEW");
  // Every request of the rewrite is held back a tenth of a second (each one reserves its room
  // with fallocate before it is kept): once the trace shows the second one, the run is in the
  // middle of its 30 requests, and the signal comes there.
  support::SpawnOptions options;
  options.output = out / "stdout";
  const std::string trace = out / "trace";
  options.wrapper = scene.under({"strace", "-o", trace, "-e", "trace=write,fallocate", "-e",
                                 "inject=write,fallocate:delay_enter=100000"});
  const pid_t run = support::spawn_koslan2(scene.dir(), options);
  EXPECT_TRUE(support::wait_for_call(trace, "fallocate", 2, 60));
  signal_runs_in(scene.dir(), row().signal);
  support::wait_for(run);
  EXPECT_EQ(out.read("stdout"), row().output);
  EXPECT_EQ(holding(scene.read(), old, with_line_19(old, "NEW")), "old");
  EXPECT_EQ(scene.others(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, InPlaceStopped,
                         ::testing::Combine(::testing::ValuesIn(kRoads),
                                            ::testing::ValuesIn(kStops)),
                         road_and_row<Stop>);

TEST_P(InPlaceBinary, TheNewBytesAreFlushedBeforeTheRunEnds) {
  SKIP_IF_MISSING(support::missing_tool("strace"));
  support::TempDir base;
  support::TempDir logs;
  ::chmod(logs.path().c_str(), 0777);
  Scene scene(road(), base.path(), wide_lines(280), "NEW");
  const ino_t inode = scene.inode();
  const support::RunResult run =
      scene.run({"strace", "-o", logs / "log", "-y", "-e",
                 "trace=write,pwrite64,ftruncate,fsync,fdatasync,exit_group"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(holding(scene.read(), wide_lines(280), with_line_19(wide_lines(280), "NEW")), "new");
  EXPECT_EQ(scene.inode(), inode) << "written in place";
  // strace -y shows each descriptor with its path: the last call on the target is its flush.
  std::istringstream lines(logs.read("log"));
  const std::string on_target = "<" + scene.target() + ">";
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(on_target) != std::string::npos) last = line.substr(0, line.find('('));
  }
  EXPECT_TRUE(last == "fsync" || last == "fdatasync") << "last call on the target: " << last;
}

INSTANTIATE_TEST_SUITE_P(Roads, InPlaceBinary, ::testing::ValuesIn(kRoads),
                         support::RowName<&RoadCase::name>{});

TEST_P(InPlaceBinary, ABreakEndsTheWaitForAFileThatAnotherRunHolds) {
  support::TempDir base;
  support::TempDir out;
  const std::string old = wide_lines(280);
  Scene scene(road(), base.path(), old, "NEW");
  // Another run's close holds the file: this run waits to read it, and is asked to end there.
  const int holder = ::open(scene.target().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  support::SpawnOptions options;
  options.output = out / "stdout";
  options.wrapper = scene.under({});
  const auto start = std::chrono::steady_clock::now();
  const pid_t run = support::spawn_koslan2(scene.dir(), options);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  signal_runs_in(scene.dir(), SIGTERM);
  const int status = support::wait_for(run);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(holder);
  // Ended by the signal itself, or (under runuser) with the status that tells of it.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM))
      << status;
  EXPECT_EQ(out.read("stdout"), "*Break*");
  EXPECT_LT(waited, std::chrono::seconds(5)) << "the break ended the wait";
  EXPECT_EQ(holding(scene.read(), old, with_line_19(old, "NEW")), "old");
}

// --- many at once ---

TEST(InPlaceBinaryAtOnce, SixteenRunsOnAHardLinkedTargetLeaveOneRunsResultByteForByte) {
  const std::string old = wide_lines(280);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Sixteen directories, each with a link to the one target and lines of its own length.
    support::TempDir base;
    support::write_file(base / "t.txt", old);
    std::vector<std::string> results;
    std::vector<std::unique_ptr<support::TempDir>> dirs;
    for (int i = 0; i < 16; ++i) {
      dirs.push_back(std::make_unique<support::TempDir>());
      const std::string replacement(static_cast<std::size_t>(1 + 173 * i), 'a' + i);
      dirs.back()->write("KOSLAN.CFG", replacement + "\r\nt.txt\r\n");
      ASSERT_EQ(::link((base / "t.txt").c_str(), (*dirs.back() / "t.txt").c_str()), 0);
      results.push_back(with_line_19(old, replacement));
    }
    support::SpawnOptions options;
    ASSERT_EQ(::pipe(options.start_gun), 0);
    std::vector<pid_t> runs;
    for (const auto& dir : dirs) runs.push_back(support::spawn_koslan2(dir->path(), options));
    ::close(options.start_gun[0]);
    ::close(options.start_gun[1]);  // all sixteen start now
    for (pid_t run : runs) {
      const int status = support::wait_for(run);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string final_text = base.read("t.txt");
    EXPECT_TRUE(std::find(results.begin(), results.end(), final_text) != results.end())
        << "a target of " << final_text.size() << " bytes that no run wrote";
  }
}

}  // namespace
