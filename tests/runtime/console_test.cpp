/*
 * Runs the whole patch on a simulated host with scripted key events and checks what a break, a
 * pause, a terminate event or an ordinary key does. Events are filed under the number of the poll
 * that finds them, or under a wait made while paused, and must be set before the run starts. The
 * run takes requests only at a poll, so the counts of polls and waits show afterwards where it
 * stopped or was held. The last two tests use the console object directly, from start() through
 * its flags or a poll to restore().
 */
#include "runtime/console.h"

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "patch/patch_run.h"
#include "support/sim_run.h"

namespace {

using host::KeyEvent;
using sim::Op;

// The poll before step n is the nth poll; events scripted for it were pressed during step n-1.
KeyEvent ctrl_c() {
  return {KeyEvent::Kind::interrupt, 0};
}
KeyEvent ctrl_s() {
  // 0x13 is the byte that Ctrl-S sends.
  return {KeyEvent::Kind::pause, 0x13};
}
KeyEvent key(char byte) {
  return {KeyEvent::Kind::key, byte};
}
KeyEvent sigterm() {
  return {KeyEvent::Kind::terminate, 0};
}

class StepPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    support::prepare_run(host);
    // Copied before any run, so that target_untouched() compares against the prepared contents.
    before = host.bytes_of(support::kSimTarget);
  }
  bool target_untouched() const { return host.bytes_of(support::kSimTarget) == before; }
  bool target_rewritten() const {
    return host.bytes_of(support::kSimTarget) == support::expected_rewrite();
  }

  sim::SimHost host;
  std::string before;
};

// A break pressed during one step ends the run at the poll before the next, in every phase.
TEST_F(StepPoll, ABreakEndsTheRunAtTheNextPollInEveryPhase) {
  for (int poll : {1, 2, 4, 6, 30, 59, 60, 61, 100, 113}) {
    // Each poll number gets a host of its own, since counters, output and hook state would
    // otherwise carry over; the host of the fixture is not used here.
    sim::SimHost run;
    support::prepare_run(run);
    run.events_before_poll[poll] = {ctrl_c()};
    const host::Ending ending = patch::run(run);
    EXPECT_TRUE(ending.break_request) << poll;
    EXPECT_EQ(run.output, "*Break*") << poll;
    EXPECT_EQ(run.polls, poll) << "steps ran after the break";
    // The display is cleared after the first poll and before the second, so a break at poll 1 ends
    // the run with no clearing and a break at any later poll with one.
    EXPECT_EQ(run.requests_of(Op::clear_display).size(), poll > 1 ? 1u : 0u);
    EXPECT_EQ(run.open_handles(), 0);
    EXPECT_FALSE(run.hook_installed);
    // The early end must still undo the set-up: the hook is gone and break checking is back on.
    EXPECT_TRUE(run.break_checking_on);
  }
}

TEST_F(StepPoll, ABreakDuringTheLastStepIsNeverActedOn) {
  // Pressed during step 113: there is no poll before step 114.
  host.events_before_poll[114] = {ctrl_c(), ctrl_s(), sigterm()};
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 0);
  EXPECT_FALSE(ending.break_request);
  EXPECT_EQ(host.polls, 113);
  EXPECT_EQ(host.output, "");
  EXPECT_TRUE(target_rewritten());
}

TEST_F(StepPoll, APauseHoldsTheRunBeforeItsNextStepUntilAKeyResumesIt) {
  // Paused at the poll before step 60: the target is opened for writing only after the resume.
  host.events_before_poll[60] = {ctrl_s()};
  // Each inner list holds the events of one wait. A single list is enough here, because its key
  // resumes the run.
  host.events_while_paused = {{key('x')}};
  std::vector<std::pair<int, Op>> seen;  // each request with the waits made before it
  // Stamping each request with the number of waits so far splits the run at the pause: 0 marks
  // requests before it, 1 those after the resume.
  host.on_request = [&](const sim::Request& request) { seen.emplace_back(host.waits, request.op); };
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(host.waits, 1);
  EXPECT_EQ(host.kept_keys, "") << "the resuming key is consumed";
  EXPECT_TRUE(target_rewritten());
  int opens_before = 0;
  for (const auto& [waits, op] : seen) opens_before += waits == 0 && op == Op::open;
  // The two are the openings of the settings and of the target for reading. The third, for
  // writing, must fall after the pause.
  EXPECT_EQ(opens_before, 2);
  const auto first_after =
      std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == 1; });
  ASSERT_NE(first_after, seen.end());
  EXPECT_EQ(first_after->second, Op::open);
}

TEST_F(StepPoll, CtrlCWhilePausedOnlyResumesAndASecondOneBreaks) {
  host.events_before_poll[10] = {ctrl_s()};
  host.events_while_paused = {{ctrl_c()}};
  // The Ctrl-C at poll 10 is spent on resuming, so step 10 runs and the one found at poll 11 is
  // the one that breaks.
  host.events_before_poll[11] = {ctrl_c()};
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(host.waits, 1);
  EXPECT_EQ(host.polls, 11);
  EXPECT_TRUE(ending.break_request);
  EXPECT_EQ(host.output, "*Break*");
  EXPECT_TRUE(target_untouched());
}

TEST_F(StepPoll, CtrlCWhilePausedAloneLetsTheRunComplete) {
  host.events_before_poll[10] = {ctrl_s()};
  host.events_while_paused = {{ctrl_c()}};
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_TRUE(target_rewritten());
}

TEST_F(StepPoll, CtrlSWhilePausedIsConsumedWithoutARequest) {
  host.events_before_poll[10] = {ctrl_s()};
  host.events_while_paused = {{ctrl_s()}, {ctrl_s(), ctrl_s()}, {key('y')}};
  EXPECT_EQ(patch::run(host).status, 0);
  // The first two waits bring nothing but Ctrl-S and do not resume the run; the key in the third
  // does. None of these keys is kept.
  EXPECT_EQ(host.waits, 3);
  EXPECT_EQ(host.kept_keys, "");
}

TEST_F(StepPoll, RepeatedPressesBeforeAPollMergeIntoOneRequest) {
  // Two pauses are one pause (not a pause and a resume); two resuming keys are one resume (not
  // a resume and a new pause).
  host.events_before_poll[10] = {ctrl_s(), ctrl_s()};
  host.events_while_paused = {{key('a'), key('b')}};
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.waits, 1);
  EXPECT_TRUE(target_rewritten());
}

TEST_F(StepPoll, APauseAndABreakInOneStepEndTheRunAsABreak) {
  host.events_before_poll[10] = {ctrl_s(), ctrl_c()};
  const host::Ending ending = patch::run(host);
  EXPECT_TRUE(ending.break_request);
  // The break wins over the pause taken at the same poll, so the run ends without waiting for a
  // key.
  EXPECT_EQ(host.waits, 0);
  EXPECT_EQ(host.polls, 10);
}

TEST_F(StepPoll, OtherKeysAreLeftForLaterReadersWhileNotPaused) {
  host.events_before_poll[3] = {key('a')};
  host.events_before_poll[50] = {key('b'), key('c')};
  EXPECT_EQ(patch::run(host).status, 0);
  // Keys from different polls are kept in the order they were pressed.
  EXPECT_EQ(host.kept_keys, "abc");
  EXPECT_EQ(host.waits, 0);
}

TEST_F(StepPoll, AKeyPressedWithThePauseStaysForLaterReaders) {
  host.events_before_poll[10] = {ctrl_s(), key('a')};
  host.events_while_paused = {{key('b')}};
  EXPECT_EQ(patch::run(host).status, 0);
  // 'a' came before the poll took the pause, so it stays for later readers; 'b' resumed.
  EXPECT_EQ(host.kept_keys, "a");
}

TEST_F(StepPoll, SigtermIsABreakEvenWhilePaused) {
  host.events_before_poll[40] = {ctrl_s()};
  // Unlike Ctrl-C, which only resumes a paused run, a terminate event ends it. No further poll is
  // made, so the count stays at 40.
  host.events_while_paused = {{sigterm()}};
  const host::Ending ending = patch::run(host);
  EXPECT_TRUE(ending.break_request);
  EXPECT_EQ(host.polls, 40);
  EXPECT_EQ(host.output, "*Break*");
  EXPECT_TRUE(target_untouched());
}

TEST_F(StepPoll, APauseDuringTheLastStepIsNeverActedOn) {
  host.events_before_poll[114] = {ctrl_s()};
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.waits, 0);
}

TEST_F(StepPoll, TheHookIsInstalledBeforeStepOneAndBreakCheckingIsOffForTheWholeRun) {
  std::vector<Op> order;
  host.on_request = [&](const sim::Request& request) {
    // Only the requests whose order matters are recorded; reads, writes and others would blur the
    // comparison.
    switch (request.op) {
      case Op::set_break_checking:
      case Op::install_hook:
      case Op::remove_hook:
      case Op::clear_display:
      case Op::open:
        order.push_back(request.op);
        break;
      default:
        break;
    }
  };
  patch::run(host);
  // The three openings are the settings, the target for reading and the target for writing. The
  // end mirrors the start: the hook goes first, then break checking returns.
  const std::vector<Op> expected = {Op::set_break_checking,
                                    Op::install_hook,
                                    Op::clear_display,
                                    Op::open,
                                    Op::open,
                                    Op::open,
                                    Op::remove_hook,
                                    Op::set_break_checking};
  EXPECT_EQ(order, expected);
  const std::vector<sim::Request> settings = host.requests_of(Op::set_break_checking);
  ASSERT_EQ(settings.size(), 2u);
  // The request carries the setting in its size: 0 turns checking off, 1 restores the setting
  // found at the start.
  EXPECT_EQ(settings[0].size, 0u);
  EXPECT_EQ(settings[1].size, 1u);
}

TEST(Console, TheFlagsAreSettledOnceWhenFirstAsked) {
  struct Case {
    bool input;
    bool output;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    sim::SimHost host;
    host.stdin_console = c.input;
    host.stdout_console = c.output;
    runtime::Console console(host);
    console.start();
    EXPECT_EQ(console.flags().input, c.input);
    // Both answers of the host become the opposite of the input flag. With {true, true} the host
    // now says false twice, yet the flags must stay true. The output flag is first looked at after
    // this change, so asking for one flag has to settle both.
    host.stdin_console = host.stdout_console = !c.input;
    EXPECT_EQ(console.flags().input, c.input);
    EXPECT_EQ(console.flags().output, c.output);
    EXPECT_EQ(console.flags().both(), c.input && c.output);
    console.restore();
  }
}

TEST(Console, RestoreReturnsBreakCheckingToItsSettingAtStart) {
  // The false case shows that restore() brings back the saved setting and does not simply switch
  // checking on.
  for (bool at_start : {true, false}) {
    sim::SimHost host;
    host.break_checking_on = at_start;
    runtime::Console console(host);
    console.start();
    EXPECT_FALSE(host.break_checking_on);
    // The poll comes before the check of the hook, so the test asks only that the hook is there
    // once a poll has been made.
    console.step_poll();
    EXPECT_TRUE(host.hook_installed);
    console.restore();
    EXPECT_EQ(host.break_checking_on, at_start);
    EXPECT_FALSE(host.hook_installed);
  }
}

}  // namespace
