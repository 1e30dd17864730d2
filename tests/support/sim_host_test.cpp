// The simulated host that the runtime and patch tests stand on: a scripted fault strikes the
// very request it names and no other, and a replacement reaches the target whole or not at all.
#include "support/sim_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::DosError;
using host::Fault;
using sim::Op;

constexpr const char* kA = "C:\\WORK\\A.TXT";
constexpr const char* kB = "C:\\WORK\\B.TXT";

// Handed out by every scripted failure here, so a check for access_denied also shows that the
// failure came from the rule and not from some other cause.
const Fault kDenied = Fault::dos(DosError::access_denied);

// Uses EXPECT because ASSERT needs a function returning void; after a failed open the test
// therefore goes on with whatever handle value the result holds.
host::Handle opened(sim::SimHost& host, const char* path, host::Access access) {
  const host::Result<host::Handle> result = host.open(path, access);
  EXPECT_TRUE(result.ok()) << path;
  return result.value;
}

// Whether each of `count` one-byte reads of `h` failed.
std::vector<bool> failed_reads(sim::SimHost& host, host::Handle h, int count) {
  std::vector<bool> failed;
  char byte;
  for (int i = 0; i < count; ++i) failed.push_back(!host.read(h, {&byte, 1}).ok());
  return failed;
}

TEST(SimHostFaults, StrikeTheNthRequestOfTheirOperationOnly) {
  sim::SimHost host;
  host.add_file(kA, "abcdef");
  // The fields are operation, nth, fault, stored and path: the first {} means no short write, the
  // second an empty path, which matches any file.
  host.faults = {{Op::read, 3, kDenied, {}, {}}};
  const host::Handle a = opened(host, kA, host::Access::read_only);
  // Entry i stands for read i + 1, so only the third is true. Five one-byte reads stay within the
  // six bytes of the file.
  EXPECT_EQ(failed_reads(host, a, 5), (std::vector<bool>{false, false, true, false, false}));
  // The opening and the writes are other operations: the rule leaves them alone.
  EXPECT_TRUE(host.write(a, std::string("x")).ok());
}

TEST(SimHostFaults, OnAPathCountOnlyTheRequestsOnThatPath) {
  sim::SimHost host;
  host.add_file(kA, "abcdef");
  host.add_file(kB, "abcdef");
  // If the rule counted reads of every file, the second read overall, B's first, would fail
  // instead.
  host.faults = {{Op::read, 2, kDenied, {}, kB}};
  const host::Handle a = opened(host, kA, host::Access::read_only);
  const host::Handle b = opened(host, kB, host::Access::read_only);
  // A, B, A, B, A: the second read of B is the fourth read of all.
  char byte;
  EXPECT_TRUE(host.read(a, {&byte, 1}).ok());
  EXPECT_TRUE(host.read(b, {&byte, 1}).ok());
  EXPECT_TRUE(host.read(a, {&byte, 1}).ok());
  const host::Result<std::size_t> fourth = host.read(b, {&byte, 1});
  EXPECT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.fault.error, DosError::access_denied);
  EXPECT_TRUE(host.read(a, {&byte, 1}).ok());
  // B's third read passes: the rule strikes once, not from the second read onwards.
  EXPECT_TRUE(host.read(b, {&byte, 1}).ok());
}

TEST(SimHostFaults, AShortWriteStoresExactlyTheBytesItNames) {
  sim::SimHost host;
  host.add_file(kA, "");
  // The empty fault together with a stored count makes this a short write rather than a failed
  // one.
  host.faults = {{Op::write, 2, {}, std::size_t{3}, {}}};
  const host::Handle a = opened(host, kA, host::Access::write_only);
  EXPECT_EQ(host.write(a, std::string("first,")).value, 6u);
  const host::Result<std::size_t> second = host.write(a, std::string("second"));
  // A short write reports success; only the count, 3 of the 6 bytes handed over, tells the caller
  // that something is missing.
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second.value, 3u);
  EXPECT_EQ(host.bytes_of(kA), "first,sec");
}

TEST(SimHostFaults, AFailedCloseStillGivesTheHandleBack) {
  sim::SimHost host;
  host.add_file(kA, "abc");
  host.faults = {{Op::close, 1, kDenied, {}, kA}};
  const host::Handle a = opened(host, kA, host::Access::read_only);
  EXPECT_EQ(host.close(a).error, DosError::access_denied);
  EXPECT_EQ(host.open_handles(), 0);
  char byte;
  // The error is invalid_handle, not the scripted access_denied: the handle is gone although its
  // close reported a fault.
  EXPECT_EQ(host.read(a, {&byte, 1}).fault.error, DosError::invalid_handle);
}

// The files of the host, but for its devices.
std::vector<std::string> file_names(const sim::SimHost& host) {
  // The names come out in the map's key order, so callers can compare them with a fixed list.
  std::vector<std::string> names;
  for (const auto& [name, file] : host.files) names.push_back(name);
  return names;
}

TEST(SimHostReplacement, ReachesTheTargetOnlyWhenCommittedAndThenWhole) {
  sim::SimHost host;
  host.add_file(kA, "old bytes");
  const host::Handle target = opened(host, kA, host::Access::write_only);
  const host::Result<std::optional<host::Handle>> begun = host.begin_replacement(target);
  ASSERT_TRUE(begun.ok());
  // The outer result tells whether the request failed, the optional whether a replacement is
  // offered; going on without one would dereference an empty optional.
  ASSERT_TRUE(begun.value.has_value());
  EXPECT_TRUE(host.write(*begun.value, std::string("new ")).ok());
  EXPECT_TRUE(host.write(*begun.value, std::string("content")).ok());
  EXPECT_EQ(host.bytes_of(kA), "old bytes");
  // A fault tests true when something failed, so false here means the commit succeeded.
  EXPECT_FALSE(host.commit_replacement(*begun.value));
  EXPECT_EQ(host.bytes_of(kA), "new content");
  EXPECT_EQ(file_names(host), std::vector<std::string>{kA});
  EXPECT_TRUE(host.close(target).kind == Fault::Kind::none);
  // Only the target was closed by hand, so the commit itself must have given up the replacement's
  // handle.
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(SimHostReplacement, AFaultAtAnyPartOfTheCommitOrAnAbandonLeavesTheTargetAsItWas) {
  for (const Op part : {Op::commit_replacement, Op::flush, Op::rename, Op::abandon_replacement}) {
    SCOPED_TRACE(static_cast<int>(part));
    sim::SimHost host;
    host.add_file(kA, "old bytes");
    // Abandoning returns no fault, so that round runs without a rule. The other rules name the
    // target's path, not one of the replacement's own.
    if (part != Op::abandon_replacement) host.faults = {{part, 1, kDenied, {}, kA}};
    const host::Handle target = opened(host, kA, host::Access::write_only);
    const host::Result<std::optional<host::Handle>> begun = host.begin_replacement(target);
    ASSERT_TRUE(begun.ok() && begun.value.has_value());
    EXPECT_TRUE(host.write(*begun.value, std::string("new content")).ok());
    if (part == Op::abandon_replacement) {
      host.abandon_replacement(*begun.value);
    } else {
      // Whichever part fails, the caller sees its fault as the result of the commit.
      EXPECT_EQ(host.commit_replacement(*begun.value).error, DosError::access_denied);
    }
    EXPECT_EQ(host.bytes_of(kA), "old bytes");
    EXPECT_EQ(file_names(host), std::vector<std::string>{kA});
    host.close(target);
    // No abandon follows the failed commit, yet no handle remains: a commit ends the replacement
    // either way.
    EXPECT_EQ(host.open_handles(), 0);
  }
}

TEST(SimHostReplacement, IsNotOfferedWhenTheHostIsNotGuarded) {
  sim::SimHost host;
  host.guarded = false;
  host.add_file(kA, "old bytes");
  const host::Handle target = opened(host, kA, host::Access::write_only);
  const host::Result<std::optional<host::Handle>> begun = host.begin_replacement(target);
  // Having no replacement to offer is a success with an empty optional, not a fault.
  EXPECT_TRUE(begun.ok());
  EXPECT_FALSE(begun.value.has_value());
  EXPECT_EQ(file_names(host), std::vector<std::string>{kA});
}

}  // namespace
