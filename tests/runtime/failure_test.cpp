/*
 * Checks the wording of failure reports and the error numbers behind them, first on the failure
 * functions alone and then through whole runs on a simulated host. The run tests prepare a host,
 * inject a fault or set a DOS version, call patch::run and compare the ending, the output and the
 * target with what that setup calls for. Where the target must stay as it was, its bytes are
 * copied after prepare_run and before the run, since a copy taken at another moment would prove
 * nothing.
 */
#include "runtime/failure.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "patch/patch_run.h"
#include "support/raised.h"
#include "support/sim_run.h"

namespace {

using host::Critical;

TEST(FailureReport, IsCrLfMessageLocationPartAndCrLfForEveryErrorNumber) {
  for (const support::Message& row : support::messages()) {
    EXPECT_EQ(failure::report(row.error, {0x1F3A, 0x0058}),
              support::report_text(row.text, "1F3A:0058"))
        << row.error;
  }
}

TEST(FailureReport, WritesTheLocationAsFourUpperCaseHexDigitsEach) {
  const std::string text = failure::report(53, {0xABCD, 0x00EF});
  // The tail is 11 characters: four digits, a colon, four digits and CR LF. 0x00EF has to keep its
  // leading zeros, or the tail would begin inside the text before the location.
  EXPECT_EQ(text.substr(text.size() - 11), "ABCD:00EF\r\n");
  const std::string zero = failure::report(53, {0, 0});
  EXPECT_EQ(zero.substr(zero.size() - 11), "0000:0000\r\n");
}

TEST(FailureReport, WithoutLocationIsCrLfTextCrLf) {
  EXPECT_EQ(failure::unlocated_report(failure::Unlocated::dos_version),
            "\r\nRequires DOS 2.10 or later\r\n");
  EXPECT_EQ(failure::unlocated_report(failure::Unlocated::memory_arena),
            "\r\nDOS memory-arena error\r\n");
  EXPECT_EQ(failure::unlocated_report(failure::Unlocated::far_heap), "\r\nFar heap corrupt\r\n");
}

// The two numbers differ in two rows: not_ready gives 71 on a disk but 24 on a character device,
// and unknown_medium gives 72 against 57.
struct CriticalCase {
  Critical condition;
  int on_disk;
  int on_character_device;
};

// Every row of the critical-error table, on a disk drive and on a character device.
const CriticalCase kCriticalTable[] = {
    {Critical::write_protected, 70, 70},  {Critical::unknown_unit, 68, 68},
    {Critical::out_of_paper, 27, 27},     {Critical::write_fault, 25, 25},
    {Critical::not_ready, 71, 24},        {Critical::unknown_medium, 72, 57},
    {Critical::unknown_command, 57, 57},  {Critical::data_error, 57, 57},
    {Critical::bad_request, 57, 57},      {Critical::seek_error, 57, 57},
    {Critical::sector_not_found, 57, 57}, {Critical::read_fault, 57, 57},
    {Critical::general_failure, 57, 57},
};

TEST(CriticalError, EveryConditionHasTheErrorNumberOfItsRow) {
  for (const CriticalCase& row : kCriticalTable) {
    const int code = static_cast<int>(row.condition);
    EXPECT_EQ(failure::critical_error_number(row.condition, false), row.on_disk) << code;
    EXPECT_EQ(failure::critical_error_number(row.condition, true), row.on_character_device) << code;
  }
}

int raised_by(const host::Fault& fault) {
  return support::error_raised_by([&] { failure::raise_if_critical(fault); });
}

TEST(CriticalError, ASharingOrLockViolationIsPermissionDeniedWhateverTheCondition) {
  for (host::ErrorCause cause :
       {host::ErrorCause::sharing_violation, host::ErrorCause::lock_violation}) {
    // By the table not_ready on a disk gives 71, so the 70 expected below shows that the cause
    // outweighs the condition.
    host::Fault fault = host::Fault::critical_error(Critical::not_ready, false);
    fault.cause = cause;
    EXPECT_EQ(raised_by(fault), 70);
  }
}

TEST(CriticalError, EndsTheStepThroughARealChannelWithTheNumberOfItsRow) {
  for (const CriticalCase& row : kCriticalTable) {
    for (bool character : {false, true}) {
      sim::SimHost host;
      support::prepare_run(host);
      const std::string before = host.bytes_of(support::kSimTarget);
      // The target's first read request (step 7) meets the condition.
      host.faults.push_back({sim::Op::read, 1,
                             host::Fault::critical_error(row.condition, character), std::nullopt,
                             support::kSimTarget});
      const int expected = character ? row.on_character_device : row.on_disk;
      const host::Ending ending = patch::run(host);
      EXPECT_EQ(ending.status, expected) << static_cast<int>(row.condition);
      // The device changes the number but not the location: not_ready is reported as 71 or as 24,
      // both at step 7.
      EXPECT_EQ(host.output, support::report_at(expected, 7));
      EXPECT_EQ(host.bytes_of(support::kSimTarget), before);
      EXPECT_EQ(host.open_handles(), 0);
    }
  }
}

TEST(CriticalError, AtTheOpeningForWritingLeavesTheTargetAsItWas) {
  sim::SimHost host;
  support::prepare_run(host);
  const std::string before = host.bytes_of(support::kSimTarget);
  // The count runs over the target's own openings: the first is for reading, the second is step
  // 60's opening for writing.
  host.faults.push_back({sim::Op::open, 2,
                         host::Fault::critical_error(Critical::write_protected, false),
                         std::nullopt, support::kSimTarget});
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 70);
  EXPECT_EQ(host.output, support::report_at(70, 60));
  EXPECT_EQ(host.bytes_of(support::kSimTarget), before);
}

TEST(StartUp, AHostOlderThanVersionTwoEndsAtOnceWithoutAWord) {
  sim::SimHost host;
  support::prepare_run(host);
  // With both streams on the console a prompt would be possible, so the empty output shows that
  // this ending skips it.
  host.stdin_console = host.stdout_console = true;
  host.dos_version = {1, 25};
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 1);
  EXPECT_FALSE(ending.break_request);
  EXPECT_EQ(host.output, "");
  EXPECT_TRUE(host.requests.empty());
}

TEST(StartUp, AHostBelowTwoTenIsReportedWithoutLocationOrPrompt) {
  // The minor version counts as a whole number: 2.9 has minor 9, which is below 10, though as a
  // decimal fraction it would be the larger.
  for (host::Version version : {host::Version{2, 0}, host::Version{2, 9}}) {
    sim::SimHost host;
    support::prepare_run(host);
    host.stdin_console = host.stdout_console = true;
    host.dos_version = version;
    const std::string before = host.bytes_of(support::kSimTarget);
    const host::Ending ending = patch::run(host);
    EXPECT_EQ(ending.status, 1);
    EXPECT_EQ(host.output, "\r\nRequires DOS 2.10 or later\r\n");
    // The version is judged before a file is opened or the hook installed, so this ending has
    // neither to undo.
    EXPECT_TRUE(host.requests_of(sim::Op::open).empty());
    EXPECT_TRUE(host.requests_of(sim::Op::read_key).empty());
    EXPECT_TRUE(host.requests_of(sim::Op::install_hook).empty());
    EXPECT_EQ(host.bytes_of(support::kSimTarget), before);
  }
}

TEST(StartUp, VersionTwoTenIsEnough) {
  sim::SimHost host;
  support::prepare_run(host);
  host.dos_version = {2, 10};
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.bytes_of(support::kSimTarget), support::expected_rewrite());
}

}  // namespace
