/*
 * Checks how a run ends: its exit status, what it writes, the order in which type-ahead, prompt
 * and hook are dealt with, and that the host is put back. Some tests hand an outcome straight to
 * runtime::end_run; the others script a simulated host with keys, poll events and faults and let
 * patch::run reach its end. The script has to be in place before the run, because events are tied
 * to poll numbers and faults to request counts. What happened is read from the host afterwards, or
 * caught in passing through on_request.
 */
#include "runtime/run_end.h"

#include <csignal>

#include <gtest/gtest.h>

#include "patch/patch_run.h"
#include "runtime/services.h"
#include "support/sim_run.h"

namespace {

using host::KeyEvent;
using sim::Op;

// The leading CR LF leaves an empty line after a report, which already ends its own line, but
// merely ends the line after *Break*. The CR LF that follows the key is not part of this text, so
// the tests add it.
constexpr const char* kPrompt = "\r\nHit any key to return to system";

KeyEvent interrupt() {
  return {KeyEvent::Kind::interrupt, 0};
}

TEST(RunEnd, ExitStatusTellsEachWayOfEnding) {
  struct Case {
    runtime::Outcome outcome;
    host::Ending ending;
  };
  using Cause = runtime::Outcome::Cause;
  // A located failure ends with its own number, as 53 does, while an unlocated one ends with 1
  // although its number is 0. A break has status 0 like a normal end, so the flag alone tells
  // those two apart.
  const Case cases[] = {
      {{Cause::normal, 0, {}, {}}, {0, false}},
      {{Cause::failure, 53, {}, {}}, {53, false}},
      {{Cause::failure, 7, {}, {}}, {7, false}},
      {{Cause::unlocated, 0, failure::Unlocated::far_heap, {}}, {1, false}},
      {{Cause::break_request, 0, {}, {}}, {0, true}},
  };
  for (const Case& c : cases) {
    sim::SimHost host;
    runtime::Services services(host);
    const host::Ending ending = runtime::end_run(services, c.outcome);
    EXPECT_EQ(ending.status, c.ending.status);
    EXPECT_EQ(ending.break_request, c.ending.break_request);
  }
}

TEST(RunEnd, TheNormalEndWritesNothingAndPutsTheHostBack) {
  sim::SimHost host;
  host.stdin_console = host.stdout_console = true;
  support::prepare_run(host);
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.output, "");
  EXPECT_TRUE(host.requests_of(Op::read_key).empty());
  EXPECT_FALSE(host.hook_installed);
  EXPECT_TRUE(host.break_checking_on);
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(RunEnd, AFailurePromptsOnlyWhenBothStreamsAreTheConsole) {
  struct Case {
    bool input;
    bool output;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    sim::SimHost host;
    // The 40 makes the run fail with error 62 at step 47, which is 40 steps after the target's
    // first read at step 7.
    support::prepare_run(host, 40);
    host.stdin_console = c.input;
    host.stdout_console = c.output;
    host.keys = "k";
    const host::Ending ending = patch::run(host);
    EXPECT_EQ(ending.status, 62);
    std::string expected = support::report_at(62, 47);
    if (c.input && c.output) expected += std::string(kPrompt) + "\r\n";
    EXPECT_EQ(host.output, expected) << c.input << c.output;
    EXPECT_EQ(host.requests_of(Op::read_key).size(), c.input && c.output ? 1u : 0u);
    EXPECT_FALSE(host.hook_installed);
    EXPECT_TRUE(host.break_checking_on);
  }
}

TEST(RunEnd, ThePromptDiscardsTheTypeAheadAfterItsTextAndThenReadsOneKey) {
  sim::SimHost host;
  support::prepare_run(host, 40);
  host.stdin_console = host.stdout_console = true;
  host.keys = "k";
  // A key typed during the run and left for later readers.
  host.events_before_poll[10] = {{KeyEvent::Kind::key, 'a'}};
  // Each request is stored with the output written up to that moment, which shows where it falls
  // between the pieces of text.
  std::vector<std::pair<Op, std::string>> seen;
  host.on_request = [&](const sim::Request& request) {
    if (request.op == Op::discard_type_ahead || request.op == Op::read_key ||
        request.op == Op::remove_hook) {
      seen.emplace_back(request.op, host.output);
    }
  };
  patch::run(host);
  const std::string before_key = support::report_at(62, 47) + kPrompt;
  // A fatal check, because the lines below index into seen and would read past its end if a
  // request were absent.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(Op::discard_type_ahead, before_key));
  EXPECT_EQ(seen[1], std::make_pair(Op::read_key, before_key));
  EXPECT_EQ(seen[2], std::make_pair(Op::remove_hook, before_key + "\r\n"));
  EXPECT_EQ(host.kept_keys, "");
}

TEST(RunEnd, NoPromptFollowsAFailureWithoutLocation) {
  sim::SimHost host;
  // Both streams are the console, so the prompt stays away because of the unlocated cause and not
  // because of a redirected stream.
  host.stdin_console = host.stdout_console = true;
  runtime::Services services(host);
  runtime::Outcome outcome;
  outcome.cause = runtime::Outcome::Cause::unlocated;
  outcome.unlocated = failure::Unlocated::memory_arena;
  const host::Ending ending = runtime::end_run(services, outcome);
  EXPECT_EQ(host.output, "\r\nDOS memory-arena error\r\n");
  EXPECT_EQ(ending.status, 1);
  EXPECT_TRUE(host.requests_of(Op::read_key).empty());
}

TEST(RunEnd, ABreakDiscardsTheTypeAheadWritesBreakAndPromptsOnTheNextLine) {
  sim::SimHost host;
  support::prepare_run(host);
  host.stdin_console = host.stdout_console = true;
  host.keys = "k";
  host.events_before_poll[5] = {{KeyEvent::Kind::key, 'a'}};
  host.events_before_poll[20] = {interrupt()};
  std::string output_at_discard;
  host.on_request = [&](const sim::Request& request) {
    // The prompt discards type-ahead too, so the empty() test keeps the first discard only. The
    // added bar makes the stored text non-empty even when nothing has been written yet: "|" means
    // a discard before any output, while "" would mean that none came.
    if (request.op == Op::discard_type_ahead && output_at_discard.empty()) {
      output_at_discard = host.output + "|";
    }
  };
  const host::Ending ending = patch::run(host);
  EXPECT_TRUE(ending.break_request);
  EXPECT_EQ(output_at_discard, "|") << "the type-ahead goes before *Break* is written";
  EXPECT_EQ(host.output, "*Break*" + std::string(kPrompt) + "\r\n");
  EXPECT_EQ(host.kept_keys, "");
}

// A failure while the end closes the channels: a further report at the place where the end
// began, the channel given up, the rest still closed, and one prompt at the very end.
TEST(RunEnd, AFailureWhileClosingIsReportedAtWhereTheEndBeganWithOnePrompt) {
  sim::SimHost host;
  support::prepare_run(host);
  host.stdin_console = host.stdout_console = true;
  host.keys = "k";
  // The target's first read (step 7) fails; closing it then finds the drive not ready.
  host.faults.push_back({Op::read, 1,
                         host::Fault::critical_error(host::Critical::data_error, false),
                         std::nullopt, support::kSimTarget});
  host.faults.push_back({Op::close, 1,
                         host::Fault::critical_error(host::Critical::not_ready, false),
                         std::nullopt, support::kSimTarget});
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(host.output, support::report_at(57, 7) + support::report_at(71, 7) + kPrompt + "\r\n");
  // The later failure decides the status: 71 from the closing replaces 57 from the read, although
  // both are reported.
  EXPECT_EQ(ending.status, 71);
  EXPECT_EQ(host.requests_of(Op::read_key).size(), 1u);
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(RunEnd, AShortWriteWhileClosingAfterABreakGivesDiskFullAtThePoll) {
  sim::SimHost host;
  support::prepare_run(host);
  host.guarded = false;  // the lines go into the target itself
  host.stdin_console = host.stdout_console = true;
  host.keys = "k";
  // The writing steps start at 61, so a break at poll 70 leaves nine lines of 8 bytes waiting. The
  // close offers those 72 bytes in one write, of which the fault below accepts 3.
  host.events_before_poll[70] = {interrupt()};
  // The zero-byte cut is the first write of the target, the lines handed over the second.
  host.faults.push_back({Op::write, 2, {}, std::size_t{3}, support::kSimTarget});
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(host.output, "*Break*" + support::report_at_poll(61, 70) + kPrompt + "\r\n");
  // The failed close takes over from the break: the status becomes 61 and the break flag is
  // cleared, though *Break* has already been written.
  EXPECT_EQ(ending.status, 61);
  EXPECT_FALSE(ending.break_request);
  EXPECT_EQ(host.requests_of(Op::write).size(), 2u) << "the block was offered again";
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(RunEnd, ABreakWhileWritingClosesTheChannelAndNoFurtherStepRuns) {
  sim::SimHost host;
  support::prepare_run(host);
  host.guarded = false;
  // The break is taken before step 70 runs, so steps 61 to 69 have handed over nine lines, which
  // gives the 9 * 8 = 72 bytes expected below.
  host.events_before_poll[70] = {interrupt()};
  const host::Ending ending = patch::run(host);
  EXPECT_TRUE(ending.break_request);
  EXPECT_EQ(host.output, "*Break*");
  // Lines 1 to 9 were handed to the line writer before the break and are written at the close.
  EXPECT_EQ(host.bytes_of(support::kSimTarget), support::expected_rewrite().substr(0, 9 * 8));
  EXPECT_EQ(host.open_handles(), 0);
}

}  // namespace
