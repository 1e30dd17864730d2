#include "patch/patch_run.h"

#include <gtest/gtest.h>

#include "support/sim_run.h"

namespace {

using sim::Op;

TEST(PatchRun, RewritesTheFirst52LinesWithLine19Replaced) {
  sim::SimHost host;
  support::prepare_run(host, 60);
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(host.bytes_of(support::kSimTarget), support::expected_rewrite());
  EXPECT_EQ(host.output, "");
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(PatchRun, TooFewLinesFailsAtTheLineAndLeavesTheTargetAlone) {
  sim::SimHost host;
  support::prepare_run(host, 40);
  const std::string before = host.bytes_of(support::kSimTarget);
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 62);
  EXPECT_EQ(host.bytes_of(support::kSimTarget), before);
  EXPECT_TRUE(host.requests_of(Op::create).empty());
  EXPECT_EQ(host.output.substr(0, 24), "\r\nInput past end of file");
}

}  // namespace
