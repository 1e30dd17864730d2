// Power cuts at every point of a real run: the system calls of a successful run of the built
// binary are recorded and replayed on a model of its directory, cut off after every call with
// unflushed data and name changes lost as a journalling file system may lose them. On the
// guarded rewrite the target is old or new at every cut, and new at the cut after success;
// the replay itself is shown to catch a sequence with one flush taken out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/crash_points.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace {

namespace crash = support::crash;
using support::TempDir;

// A run recorded in its own directory.
struct Recorded {
  int status = -1;
  std::string log;
  std::string how_it_ended;  // for a failure message: the status, who ran it, its report
  crash::Scene scene;
  crash::Expectation expected;
};

struct RunCase {
  const char* name;
  std::size_t line_width;     // 0: 60 numbered lines; else 52 lines this wide
  bool write_only_directory;  // mode 0300, the run as nobody
};

void PrintTo(const RunCase& row, std::ostream* out) {
  *out << row.name;
}

Recorded record(const RunCase& c, const TempDir& dir) {
  const std::string target = c.write_only_directory ? "TARGET.TXT" : "target.txt";
  const std::string old_bytes =
      c.line_width == 0 ? support::numbered_lines(60) : support::wide_lines(c.line_width);
  const std::string settings = "NEW\r\n" + target + "\r\n";
  dir.write("KOSLAN.CFG", settings);
  dir.write(target, old_bytes);
  Recorded recorded;
  recorded.scene = {dir.path(), {{"KOSLAN.CFG", settings}, {target, old_bytes}}};
  recorded.expected = {target, old_bytes, support::with_line_19(old_bytes, "NEW"), true};

  TempDir logs;
  ::chmod(logs.path().c_str(), 0777);
  support::RunOptions options;
  options.wrapper = {"strace", "-o", logs / "log",     "-y", "-xx", "-s",
                     "65536",  "-e", "trace=file,desc"};
  if (c.write_only_directory) {
    const support::Identity nobody = support::user("nobody");
    for (const std::string& name : {std::string("KOSLAN.CFG"), target}) {
      EXPECT_EQ(::chown((dir / name).c_str(), nobody.uid, nobody.gid), 0);
    }
    EXPECT_EQ(::chown(dir.path().c_str(), nobody.uid, nobody.gid), 0);
    ::chmod(dir.path().c_str(), 0300);
    options.user = "nobody";
  }
  const support::RunResult run = support::run_koslan2(dir.path(), options);
  ::chmod(dir.path().c_str(), 0755);
  recorded.status = run.status;
  recorded.how_it_ended = "the recorded run" +
                          std::string(options.user.empty() ? "" : " as " + options.user) +
                          " ended with status " + std::to_string(run.status) + ", report \"" +
                          run.output + "\", errors \"" + run.errors + "\"";
  recorded.log = logs.read("log");
  EXPECT_EQ(dir.read(target), recorded.expected.new_bytes);
  return recorded;
}

// What recording the case needs of the machine: strace that may trace here and, for the
// write-only directory, a run as nobody.
std::string missing_for(const RunCase& c) {
  if (std::string missing = support::missing_tool("strace"); !missing.empty()) return missing;
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
    return "strace cannot trace a program here (ptrace is not allowed)";
  }
  return c.write_only_directory ? support::missing_other_user() : "";
}

std::string faults_of(const crash::Report& report) {
  std::string text;
  for (const std::string& fault : report.faults) text += fault + "\n";
  return text;
}

// --- every cut of a successful run ---

class PowerCut : public testing::TestWithParam<RunCase> {};

TEST_P(PowerCut, LeavesTheOldOrTheNewTargetAndTheNewOneAfterSuccess) {
  SKIP_IF_MISSING(missing_for(GetParam()));
  TempDir dir;
  const Recorded recorded = record(GetParam(), dir);
  ASSERT_EQ(recorded.status, 0) << recorded.how_it_ended;
  const std::vector<crash::Call> calls = crash::parse(recorded.log);
  ASSERT_GT(calls.size(), 10u);
  const crash::Report report = crash::check(calls, recorded.scene, recorded.expected);
  EXPECT_EQ(faults_of(report), "");
  EXPECT_EQ(report.cuts, static_cast<int>(calls.size()) + 1);
  std::printf("%s: %d cuts, %lld disk states, %zu of them breaking the promise\n", GetParam().name,
              report.cuts, report.states, report.faults.size());
  RecordProperty("disk_states", static_cast<int>(report.states));
}

const RunCase kRuns[] = {
    {"a_small_target", 0, false},
    {"a_target_of_many_pages", 900, false},
    {"a_write_only_directory", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Runs, PowerCut, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

// --- the replay catches a broken sequence ---

struct Broken {
  const char* name;
  RunCase run;
  const char* call;  // the call taken out of the record
  int occurrence;
  const char* fault;  // what the replay then reports
};

void PrintTo(const Broken& row, std::ostream* out) {
  *out << row.name;
}

class BrokenSequence : public testing::TestWithParam<Broken> {};

TEST_P(BrokenSequence, IsCaughtByTheReplay) {
  const Broken& broken = GetParam();
  SKIP_IF_MISSING(missing_for(broken.run));
  TempDir dir;
  const Recorded recorded = record(broken.run, dir);
  ASSERT_EQ(recorded.status, 0) << recorded.how_it_ended;
  const std::string edited = crash::without_call(recorded.log, broken.call, broken.occurrence);
  ASSERT_NE(edited, recorded.log) << "the record has no such call";
  const crash::Report report =
      crash::check(crash::parse(edited), recorded.scene, recorded.expected);
  EXPECT_NE(faults_of(report).find(broken.fault), std::string::npos) << faults_of(report);
}

const Broken kBroken[] = {
    {"without_the_new_files_flush", kRuns[0], "fsync", 1, "neither old nor new"},
    {"without_the_new_files_flush_on_many_pages", kRuns[1], "fsync", 1, "neither old nor new"},
    {"without_the_directorys_flush", kRuns[0], "fsync", 2, "the old target after"},
    {"without_the_file_systems_flush_in_a_write_only_directory", kRuns[2], "syncfs", 1,
     "the old target after"},
};

INSTANTIATE_TEST_SUITE_P(OneFlushTakenOut, BrokenSequence, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<Broken>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
