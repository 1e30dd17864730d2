// The built binary out of file descriptors at each opening of a run (strace makes every openat
// from that opening on fail with EMFILE): an opening for reading, the directories its walk opens
// included, fails as a missing file does (53); an opening for writing and the creation of the new
// file fail with
// 67. The target keeps its bytes, and no temporary file is left. Under a real limit on
// descriptors, the directories a deep walk passed and left open give their descriptors back:
// a run that fits the limit without them succeeds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace {

const std::string kOld = support::numbered_lines(60);

std::string report(const std::string& message, const std::string& location) {
  return "\r\n" + message + " in line No line number in module KOSLAN2  at address " + location +
         "\r\n";
}

// The number of the first openat of a run (counting openat calls only) whose traced line holds
// `pattern`; 0 when none does.
int first_opening_with(const std::string& directory, const std::string& pattern) {
  support::TempDir traces;
  support::RunOptions options;
  options.wrapper = {"strace", "-o", traces / "trace", "-e", "trace=openat"};
  support::run_koslan2(directory, options);
  const std::string trace = support::read_file(traces / "trace");
  int number = 0;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (line.rfind("openat(", 0) != 0) continue;
    ++number;
    if (line.find(pattern) != std::string::npos) return number;
  }
  return 0;
}

struct DescriptorCase {
  const char* name;
  const char* target_path;  // as KOSLAN.CFG names it; the target lies at SUB/T.TXT
  const char* opening;      // what the traced line of the failing openat holds
  const char* message;
  const char* location;
  int status;
};

void PrintTo(const DescriptorCase& row, std::ostream* out) {
  *out << row.name;
}

class OutOfDescriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(OutOfDescriptors, FailsWithTheOpeningsErrorAndLeavesTheTargetAsItWas) {
#ifdef KOSLAN2_SANITIZED
  GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own while koslan2 ends";
#endif
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  const DescriptorCase& row = GetParam();
  support::TempDir dir;
  dir.write("KOSLAN.CFG", std::string("NEW\r\n") + row.target_path + "\r\n");
  ASSERT_EQ(::mkdir((dir / "SUB").c_str(), 0755), 0);
  const auto both_targets = [&] {
    dir.write("T.TXT", kOld);
    support::write_file(dir / "SUB/T.TXT", kOld);
  };
  both_targets();
  const int when = first_opening_with(dir.path(), row.opening);
  both_targets();  // the traced run rewrote its target
  ASSERT_GT(when, 0) << "no openat holds " << row.opening;
  support::RunOptions options;
  options.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=openat",
                     "-e",
                     "inject=openat:error=EMFILE:when=" + std::to_string(when) + "+"};
  const support::RunResult run = support::run_koslan2(dir.path(), options);
  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.output, report(row.message, row.location));
  EXPECT_EQ(dir.read("T.TXT"), kOld);
  EXPECT_EQ(dir.read("SUB/T.TXT"), kOld);
  EXPECT_EQ(support::leftovers(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(support::leftovers(dir / "SUB"), std::vector<std::string>{});
}

// Step 2 opens KOSLAN.CFG (1F3A:0049), step 6 the target for reading (1F3A:0071), step 60 the
// target for writing and its new file (1F3A:028D).
const DescriptorCase kCases[] = {
    {"settings_file", "T.TXT", "\"KOSLAN.CFG\", O_RDONLY", "File not found", "1F3A:0049", 53},
    {"target_for_reading", "T.TXT", "\"T.TXT\", O_RDONLY", "File not found", "1F3A:0071", 53},
    {"directory_on_the_way_to_the_target", "SUB\\T.TXT", "\"SUB\", O_RDONLY", "File not found",
     "1F3A:0071", 53},
    {"target_for_writing", "T.TXT", "\"T.TXT\", O_WRONLY", "Too many files", "1F3A:028D", 67},
    {"new_file_beside_the_target", "T.TXT", "\".KOSLAN-", "Too many files", "1F3A:028D", 67},
};

INSTANTIATE_TEST_SUITE_P(Openings, OutOfDescriptors, testing::ValuesIn(kCases),
                         support::RowName<&DescriptorCase::name>{});

// A target twelve directories below KOSLAN.CFG, under limits of 16 to 20 descriptors: the run
// needs no more than that at once, however many directories it passed.
TEST(FewDescriptors, ADeepTargetIsRewrittenWhereTheRunFitsTheLimit) {
#ifdef KOSLAN2_SANITIZED
  GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own";
#endif
  if (std::system("command -v prlimit >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prlimit is missing (install util-linux)";
  }
  const std::string deep = "D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/D11/D12";
  for (const int limit : {16, 18, 20}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    support::TempDir dir;
    dir.write("KOSLAN.CFG", "NEW\r\nD1\\D2\\D3\\D4\\D5\\D6\\D7\\D8\\D9\\D10\\D11\\D12\\T.TXT\r\n");
    ASSERT_EQ(std::system(("mkdir -p " + (dir / deep)).c_str()), 0);
    support::write_file(dir / (deep + "/T.TXT"), kOld);
    support::RunOptions options;
    options.wrapper = {"prlimit", "--nofile=" + std::to_string(limit), "--"};
    const support::RunResult run = support::run_koslan2(dir.path(), options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(dir.read(deep + "/T.TXT"), support::with_line_19(kOld, "NEW"));
    EXPECT_EQ(support::leftovers(dir / deep), std::vector<std::string>{});
  }
}

}  // namespace
