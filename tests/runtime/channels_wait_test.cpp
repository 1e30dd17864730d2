// Waits that the host cuts short: every opening and read of a run asks the host again after
// the step poll, so that a break request that comes while a step waits ends the run at once,
// and any other request leaves the step to go on as if nothing had happened.
#include <gtest/gtest.h>

#include <string>

#include "patch/patch_run.h"
#include "support/binary_run.h"
#include "support/sim_run.h"

namespace {

using host::Fault;
using sim::Op;

struct WaitRow {
  const char* name;
  Op op;
  const char* path;
  int nth;   // the request of `op` on `path` that is cut short
  int step;  // the step that makes it
};

const WaitRow kWaits[] = {
    {"SettingsOpening", Op::open, support::kSimSettings, 1, 2},
    {"SettingsRead", Op::read, support::kSimSettings, 1, 3},
    {"TargetOpeningForReading", Op::open, support::kSimTarget, 1, 6},
    {"TargetRead", Op::read, support::kSimTarget, 1, 7},
    {"TargetOpeningForWriting", Op::open, support::kSimTarget, 2, 60},
};

constexpr int kPollsOfARun = 113;  // one before each step but the last

// The requests of the row's kind on the row's path that `host` saw.
int requests_of_row(const sim::SimHost& host, const WaitRow& row) {
  int count = 0;
  for (const sim::Request& r : host.requests_of(row.op)) count += r.path == row.path;
  return count;
}

class CutShortWait : public ::testing::TestWithParam<WaitRow> {
 protected:
  CutShortWait() {
    support::prepare_run(host);
    const WaitRow& row = GetParam();
    host.faults = {{row.op, row.nth, Fault::of_kind(Fault::Kind::cut_short), {}, row.path}};
  }

  sim::SimHost host;
};

TEST_P(CutShortWait, IsAskedAgainAfterAStepPollAndTheRunGoesOn) {
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 0) << host.output;
  EXPECT_FALSE(ending.break_request);
  EXPECT_EQ(host.output, "");
  EXPECT_EQ(host.polls, kPollsOfARun + 1);
  EXPECT_EQ(host.bytes_of(support::kSimTarget), support::expected_rewrite());
  sim::SimHost plain;
  support::prepare_run(plain);
  patch::run(plain);
  EXPECT_EQ(requests_of_row(host, GetParam()), requests_of_row(plain, GetParam()) + 1)
      << "asked again exactly once";
  EXPECT_EQ(host.open_handles(), 0);
}

TEST_P(CutShortWait, EndsTheRunAsABreakWhenTheStepPollTakesOne) {
  // The poll before step n is the nth; the one inside the wait of that step comes next.
  host.events_before_poll[GetParam().step + 1] = {{host::KeyEvent::Kind::terminate, 0}};
  const host::Ending ending = patch::run(host);
  EXPECT_TRUE(ending.break_request);
  EXPECT_EQ(host.output, "*Break*");
  EXPECT_EQ(host.polls, GetParam().step + 1);
  EXPECT_EQ(host.bytes_of(support::kSimTarget), support::numbered_lines(60));
  EXPECT_TRUE(host.requests_of(Op::commit_replacement).empty());
  EXPECT_EQ(host.open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryWaitOfARun, CutShortWait, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
