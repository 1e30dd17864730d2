// The built binary on real files in a temporary directory.
#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/row_name.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::numbered_lines;
using support::run_koslan2;
using support::TempDir;

std::string rewrite_of_numbered(const std::string& replacement) {
  std::string text;
  for (int k = 1; k <= 52; ++k) {
    text += (k == 19 ? replacement : "line " + std::to_string(k)) + "\r\n";
  }
  return text;
}

struct SuccessCase {
  const char* what;
  const char* settings;
  // Length of the target before the run; at least 52 in a row that is to succeed.
  int lines;
  const char* replacement;
};

class PatchRunBinary : public testing::TestWithParam<SuccessCase> {};

TEST_P(PatchRunBinary, RewritesTheTargetWith52CrLfLinesAndPrintsNothing) {
  const SuccessCase& c = GetParam();
  TempDir dir;
  dir.write("KOSLAN.CFG", c.settings);
  dir.write("target.txt", numbered_lines(c.lines));
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, 0) << c.what;
  EXPECT_EQ(run.output, "") << c.what;
  EXPECT_EQ(dir.read("target.txt"), rewrite_of_numbered(c.replacement)) << c.what;
  // A successful run leaves its settings as they were when the target is another file.
  EXPECT_EQ(dir.read("KOSLAN.CFG"), c.settings) << c.what;
}

// The settings hold two items, replacement then target path, parted by a line end or a comma.
// Quotes keep a comma inside an item and are dropped: "a,b" arrives as a,b.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRunBinary,
    testing::Values(SuccessCase{"52 lines", "NEW LINE\r\ntarget.txt\r\n", 52, "NEW LINE"},
                    SuccessCase{"60 lines lose 53 on", "NEW LINE\r\ntarget.txt\r\n", 60,
                                "NEW LINE"},
                    SuccessCase{"one line with a comma", "x=1,target.txt\r\n", 52, "x=1"},
                    SuccessCase{"a quoted comma", "\"a,b\",target.txt\r\n", 55, "a,b"},
                    SuccessCase{"empty replacement", "\r\ntarget.txt\r\n", 52, ""}),
    support::RowName<&SuccessCase::what>{});

TEST(PatchRunBinaryEdges, ALineEndOfLfAloneInTheTargetIsRewrittenAsCrLf) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "N\r\nt.txt\r\n");
  std::string target = "a\rb\r\n";  // a lone CR ends a line too
  for (int k = 3; k <= 52; ++k) target += "x" + std::to_string(k) + "\r\n";
  target.pop_back();
  target.pop_back();  // the last line has no line end
  dir.write("t.txt", target);
  ASSERT_EQ(run_koslan2(dir.path()).status, 0);
  std::string expected = "a\r\nb\r\n";
  // x52 gains the CR LF it lacked in the input.
  for (int k = 3; k <= 52; ++k) expected += (k == 19 ? "N" : "x" + std::to_string(k)) + "\r\n";
  EXPECT_EQ(dir.read("t.txt"), expected);
}

TEST(PatchRunBinaryEdges, TheSettingsFileCanNameItselfAsTarget) {
  TempDir dir;
  const std::string settings = "NEW\r\nKOSLAN.CFG\r\n" + numbered_lines(55);
  dir.write("KOSLAN.CFG", settings);
  ASSERT_EQ(run_koslan2(dir.path()).status, 0);
  std::string expected = "NEW\r\nKOSLAN.CFG\r\n";
  for (int k = 3; k <= 52; ++k) {
    expected += (k == 19 ? std::string("NEW") : "line " + std::to_string(k - 2)) + "\r\n";
  }
  EXPECT_EQ(dir.read("KOSLAN.CFG"), expected);
}

struct FailureCase {
  const char* what;
  const char* settings;  // nullptr: no KOSLAN.CFG
  int lines;
  int status;
  const char* message;
  // Goes with the message into report_at, which gives the whole output expected.
  int step;
};

class PatchRunBinaryFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PatchRunBinaryFailure, ReportsTheFailureAndLeavesBothFilesByteIdentical) {
  const FailureCase& c = GetParam();
  TempDir dir;
  if (c.settings != nullptr) dir.write("KOSLAN.CFG", c.settings);
  const std::string target = numbered_lines(c.lines);
  dir.write("target.txt", target);
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, c.status) << c.what;
  EXPECT_EQ(run.output, support::report_at(c.message, c.step)) << c.what;
  // Compared inside EXPECT_TRUE, so a mismatch prints the case name and not the whole target.
  EXPECT_TRUE(dir.read("target.txt") == target) << c.what;
  // Without a settings file there is nothing to read back, and a null pointer must not reach the
  // comparison.
  if (c.settings != nullptr) {
    EXPECT_EQ(dir.read("KOSLAN.CFG"), c.settings) << c.what;
  }
}

// The 40-line target must survive whole, so nothing may be written before the input is known to be
// long enough. An empty second line still counts as an item, so that row fails with 52 on the
// path, while a missing item fails with 62.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRunBinaryFailure,
    testing::Values(
        FailureCase{"40 lines", "NEW\r\ntarget.txt\r\n", 40, 62, "Input past end of file", 47},
        FailureCase{"no KOSLAN.CFG", nullptr, 60, 53, "File not found", 2},
        FailureCase{"one item", "NEW\r\n", 60, 62, "Input past end of file", 4},
        // LF ends nothing: the first item takes both lines, and no second item is left.
        FailureCase{"LF line ends", "NEW\ntarget.txt\n", 60, 62, "Input past end of file", 4},
        FailureCase{"empty target path", "NEW\r\n\r\n", 60, 52, "Bad file name or number", 6}),
    support::RowName<&FailureCase::what>{});

}  // namespace
