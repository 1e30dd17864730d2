// The replacement of the target on the simulated host: whatever fails and whenever a break
// comes, the target is either exactly as it was or exactly the new 52 lines, and no
// replacement is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patch/patch_run.h"
#include "runtime/failure.h"
#include "runtime/messages.h"
#include "support/sim_run.h"

namespace {

using sim::Op;
using support::kSimTarget;

using support::report_at;

constexpr std::string_view kBreakReport = "*Break*";

std::vector<std::string> replacements_left(const sim::SimHost& host) {
  std::vector<std::string> left;
  for (const auto& [path, file] : host.files) {
    if (path.find(".~NEW") != std::string::npos) left.push_back(path);
  }
  return left;
}

// One request of a clean run and the step that made it.
struct Made {
  Op op;
  int nth;   // among the requests of its operation
  int step;  // the step in progress: the number of polls so far
};

// The file requests of a clean run, each with the step that made it.
std::vector<Made> requests_of_a_clean_run() {
  sim::SimHost host;
  support::prepare_run(host);
  std::map<Op, int> seen;
  std::vector<Made> made;
  host.on_request = [&](const sim::Request& request) {
    const int nth = ++seen[request.op];
    switch (request.op) {
      case Op::open:
      case Op::create:
      case Op::read:
      case Op::write:
      case Op::close:
      case Op::begin_replacement:
      case Op::commit_replacement:
      case Op::flush:
      case Op::rename:
        made.push_back({request.op, nth, host.polls});
        break;
      default:
        break;
    }
  };
  EXPECT_EQ(patch::run(host).status, 0);
  return made;
}

const char* op_name(Op op) {
  switch (op) {
    case Op::open:
      return "open";
    case Op::create:
      return "create";
    case Op::read:
      return "read";
    case Op::write:
      return "write";
    case Op::close:
      return "close";
    case Op::begin_replacement:
      return "begin_replacement";
    case Op::commit_replacement:
      return "commit_replacement";
    case Op::flush:
      return "flush";
    case Op::rename:
      return "rename";
    default:
      return "other";
  }
}

struct FaultKind {
  const char* name;
  host::Fault fault;
  int error;
};

const FaultKind kFaultKinds[] = {
    {"a drive that is not ready", host::Fault::critical_error(host::Critical::not_ready, false),
     messages::kDiskNotReady},
    {"access denied", host::Fault::dos(host::DosError::access_denied),
     messages::kPathFileAccessError},
    {"a full disk", host::Fault::of_kind(host::Fault::Kind::full), messages::kDiskFull},
};

TEST(Replacement, EveryRequestOfARunFailingInTurnLeavesTheTargetAsItWas) {
  const std::vector<Made> made = requests_of_a_clean_run();
  // The settings file, the target twice and the replacement: every kind of request is met.
  for (Op op : {Op::open, Op::read, Op::write, Op::close, Op::begin_replacement,
                Op::commit_replacement, Op::flush, Op::rename}) {
    EXPECT_TRUE(std::any_of(made.begin(), made.end(), [&](const Made& m) { return m.op == op; }))
        << op_name(op);
  }
  for (const Made& request : made) {
    for (const FaultKind& kind : kFaultKinds) {
      SCOPED_TRACE(std::string(op_name(request.op)) + " #" + std::to_string(request.nth) +
                   " at step " + std::to_string(request.step) + " fails with " + kind.name);
      sim::SimHost host;
      support::prepare_run(host);
      const std::string before = host.bytes_of(kSimTarget);
      host.faults.push_back({request.op, request.nth, kind.fault, std::nullopt, {}});
      const host::Ending ending = patch::run(host);
      EXPECT_EQ(ending.status, kind.error);
      EXPECT_EQ(host.output, report_at(kind.error, request.step));
      EXPECT_EQ(host.bytes_of(kSimTarget), before);
      EXPECT_EQ(replacements_left(host), std::vector<std::string>{});
      EXPECT_EQ(host.open_handles(), 0);
    }
  }
}

// Someone else changes the target between its reading and its opening for writing (just
// before step 60's opening): the file read is gone, or another file has its name.
void change_the_target_before_step_60(sim::SimHost& host, std::function<void()> change) {
  host.on_request = [&host, change, changed = false](const sim::Request& request) mutable {
    if (request.op == Op::open && host.polls == 60 && !changed) {
      change();
      changed = true;
    }
  };
}

// A target removed after reading is made anew, as any missing file opened for writing is; one
// that another file replaced is not the file read, and is left alone.
TEST(Replacement, ATargetRemovedAfterReadingIsCreatedAndOneReplacedFailsTheRun) {
  {
    SCOPED_TRACE("removed");
    sim::SimHost host;
    support::prepare_run(host);
    change_the_target_before_step_60(host, [&host] { host.files.erase(kSimTarget); });
    EXPECT_EQ(patch::run(host).status, 0);
    EXPECT_EQ(host.output, "");
    EXPECT_EQ(host.requests_of(Op::create).size(), 1u);
    EXPECT_EQ(host.bytes_of(kSimTarget), support::expected_rewrite());
    EXPECT_EQ(replacements_left(host), std::vector<std::string>{});
    EXPECT_EQ(host.open_handles(), 0);
  }
  {
    SCOPED_TRACE("another file under its name, with the same bytes");
    sim::SimHost host;
    support::prepare_run(host);
    const std::string before = host.bytes_of(kSimTarget);
    change_the_target_before_step_60(host, [&host, before] {
      host.files[kSimTarget] = sim::File{};
      host.files[kSimTarget].bytes = before;
    });
    EXPECT_EQ(patch::run(host).status, 70);
    EXPECT_EQ(host.output, report_at(70, 60));
    EXPECT_EQ(host.bytes_of(kSimTarget), before);
    EXPECT_EQ(host.requests_of(Op::begin_replacement).size(), 0u);
    EXPECT_EQ(host.open_handles(), 0);
  }
}

// An opening the host found refused for one who steers it fails with 70 and writes nothing;
// whoever could have chosen the settings file steers the target's openings, and nobody steers
// the settings file's own.
TEST(Replacement, AnOpeningRefusedForOneWhoSteersItEndsTheRunWith70) {
  const host::Steerer bob{"/home/bob may be changed by", "user bob", {1000}, false, {}};
  struct Case {
    const char* what;
    host::Steering target;
    int status;
  };
  const Case cases[] = {
      {"nobody refused", {{bob}, "", true}, 0},
      {"a steerer who may not write the target",
       {{bob}, "/home/bob may be changed by user bob, who may not write it", true},
       70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimHost host;
    support::prepare_run(host);
    const std::string before = host.bytes_of(kSimTarget);
    host.steering_of[kSimTarget] = c.target;
    host.steering_of["C:\\WORK\\KOSLAN.CFG"] = host::Steering{{bob}, "", true};
    EXPECT_EQ(patch::run(host).status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(host.bytes_of(kSimTarget), support::expected_rewrite());
    } else {
      EXPECT_EQ(host.output, report_at(70, 6));
      EXPECT_EQ(host.bytes_of(kSimTarget), before);
    }
    ASSERT_EQ(host.steered_with.size(), 1u);
    EXPECT_EQ(host.steered_with[0].who, "user bob");
    EXPECT_EQ(host.open_handles(), 0);
  }
}

TEST(Replacement, AShortWriteIntoTheReplacementIsADiskFullAndLeavesTheTarget) {
  sim::SimHost host;
  support::prepare_run(host);
  const std::string before = host.bytes_of(kSimTarget);
  // The replacement starts empty: its first write is the 455 bytes of the 52 lines.
  host.faults.push_back({Op::write, 1, {}, std::size_t{100}, {}});
  EXPECT_EQ(patch::run(host).status, messages::kDiskFull);
  EXPECT_EQ(host.output, report_at(messages::kDiskFull, 113));
  EXPECT_EQ(host.bytes_of(kSimTarget), before);
  EXPECT_EQ(replacements_left(host), std::vector<std::string>{});
}

TEST(Replacement, WritesNothingIntoTheTargetItselfAndReplacesItAtTheLastStep) {
  sim::SimHost host;
  const std::string replacement(100, 'R');  // makes the new text longer than one block
  support::prepare_run(host, 60, replacement);
  const std::string expected = support::expected_rewrite(replacement);
  ASSERT_GT(expected.size(), 512u);
  int commit_step = 0;
  host.on_request = [&](const sim::Request& request) {
    if (request.op == Op::rename) commit_step = host.polls;
  };
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.bytes_of(kSimTarget), expected);
  std::vector<std::size_t> sizes;
  for (const sim::Request& write : host.requests_of(Op::write)) {
    EXPECT_NE(write.path, kSimTarget);
    EXPECT_NE(write.path.find(".~NEW"), std::string::npos) << write.path;
    sizes.push_back(write.size);
  }
  // 512-byte requests, the rest at the close; the replacement starts empty, so no cut.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{512, expected.size() - 512}));
  EXPECT_EQ(host.requests_of(Op::begin_replacement).size(), 1u);
  EXPECT_EQ(host.requests_of(Op::abandon_replacement).size(), 0u);
  EXPECT_EQ(commit_step, 113);
  EXPECT_EQ(replacements_left(host), std::vector<std::string>{});
}

TEST(Replacement, ABreakAtEveryPollOfTheWritePhaseLeavesTheTargetAsItWas) {
  for (int poll = 61; poll <= 113; ++poll) {
    for (host::KeyEvent::Kind kind :
         {host::KeyEvent::Kind::interrupt, host::KeyEvent::Kind::terminate}) {
      const bool interrupt = kind == host::KeyEvent::Kind::interrupt;
      SCOPED_TRACE("break at the poll before step " + std::to_string(poll) +
                   (interrupt ? " by Ctrl+C" : " by SIGTERM"));
      sim::SimHost host;
      support::prepare_run(host);
      const std::string before = host.bytes_of(kSimTarget);
      host.events_before_poll[poll] = {{kind, 0}};
      const host::Ending ending = patch::run(host);
      EXPECT_TRUE(ending.break_request);
      EXPECT_EQ(host.output, kBreakReport);
      EXPECT_EQ(host.bytes_of(kSimTarget), before);
      EXPECT_EQ(host.requests_of(Op::abandon_replacement).size(), 1u);
      EXPECT_EQ(host.requests_of(Op::commit_replacement).size(), 0u);
      EXPECT_EQ(replacements_left(host), std::vector<std::string>{});
      EXPECT_EQ(host.open_handles(), 0);
    }
  }
}

TEST(Replacement, ABreakRequestDuringTheLastStepIsNeverTakenAndTheRunCompletes) {
  sim::SimHost host;
  support::prepare_run(host);
  host.events_before_poll[114] = {{host::KeyEvent::Kind::interrupt, 0}};
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.output, "");
  EXPECT_EQ(host.bytes_of(kSimTarget), support::expected_rewrite());
}

TEST(Replacement, AFileTheHostWillNotReplaceIsWrittenInPlaceAndABreakWritesItsLines) {
  sim::SimHost host;
  host.guarded = false;
  support::prepare_run(host);
  host.events_before_poll[113] = {{host::KeyEvent::Kind::interrupt, 0}};
  patch::run(host);
  EXPECT_EQ(host.output, kBreakReport);
  // Without a replacement, the closing of the channel at the end writes out every line handed
  // over.
  EXPECT_EQ(host.bytes_of(kSimTarget), support::expected_rewrite());
  for (const sim::Request& write : host.requests_of(Op::write)) EXPECT_EQ(write.path, kSimTarget);
}

}  // namespace
