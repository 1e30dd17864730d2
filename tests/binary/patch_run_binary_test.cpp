// The built binary on real files.
#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/temp_dir.h"

namespace {

using support::numbered_lines;
using support::run_koslan2;
using support::TempDir;

TEST(PatchRunBinary, RewritesA60LineTarget) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW LINE\r\ntarget.txt\r\n");
  dir.write("target.txt", numbered_lines(60));
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  std::string expected;
  for (int k = 1; k <= 52; ++k) {
    expected += (k == 19 ? std::string("NEW LINE") : "line " + std::to_string(k)) + "\r\n";
  }
  EXPECT_EQ(dir.read("target.txt"), expected);
}

}  // namespace
