#include "runtime/channels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <string>
#include <vector>

#include "patch/patch_run.h"
#include "runtime/failure.h"
#include "support/raised.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using host::DosError;
using host::ErrorCause;
using host::Fault;
using runtime::Direction;
using sim::Op;

constexpr const char* kTarget = "C:\\WORK\\TARGET.TXT";

class ChannelsOpen : public ::testing::Test, protected support::SimChannels {
 protected:
  // The error number that opening `name` raises, 0 when it opens.
  int error_opening(const std::string& name, int number, Direction direction) {
    return support::error_raised_by([&] { channels.open(name, number, direction); });
  }

  // The operations asked of the host for files, in order.
  std::vector<Op> file_requests() const {
    std::vector<Op> ops;
    for (const sim::Request& r : host.requests) {
      // Other kinds of request are left out, so a test can compare the exact sequence without
      // depending on them.
      if (r.op == Op::open || r.op == Op::create || r.op == Op::close) ops.push_back(r.op);
    }
    return ops;
  }
};

// One scripted failure: which request fails and how, the DOS version the host reports, and the
// error number the opening must then raise.
struct FailureRow {
  const char* what;
  Op op;
  // Counted from 1 among the requests of `op`. An opening for writing can ask for Op::open twice,
  // so 2 picks the opening that follows the creation.
  int nth;
  Fault fault;
  // The same fault can give a different number by version: a sharing violation on an opening is 70
  // under version 5 but 75 under version 2.
  int dos_major;
  int error;
};

// Opens TARGET.TXT (holding `bytes`, or missing) on a fresh host whose request `row.op` number
// `row.nth` fails: the opening raises the row's error and leaves no channel, handle or block.
void expect_opening_fails(const FailureRow& row, Direction direction,
                          std::optional<std::string> bytes) {
  SCOPED_TRACE(row.what);
  // A host, store and channel set of its own for each row keeps the requests, handles and store
  // use of one row out of the counts of the next.
  support::SimChannels fresh;
  if (bytes) fresh.host.add_file(kTarget, *bytes);
  fresh.host.dos_version = {row.dos_major, 20};
  // The fault is tied to the full path, although the channel is opened by the bare name: the name
  // is resolved before the host is asked.
  fresh.host.faults = {{row.op, row.nth, row.fault, std::nullopt, kTarget}};
  const int number = direction == Direction::reading ? 1 : 3;
  EXPECT_EQ(support::error_raised_by([&] { fresh.channels.open("TARGET.TXT", number, direction); }),
            row.error);
  EXPECT_FALSE(fresh.channels.is_open(number));
  EXPECT_EQ(fresh.host.open_handles(), 0);
  // Zero here means that whatever the opening had charged for the channel block was given back
  // when it failed.
  EXPECT_EQ(fresh.store.used(), 0u);
}

TEST_F(ChannelsOpen, EachFailureOfAnOpeningForReadingGivesItsErrorNumber) {
  const FailureRow rows[] = {
      {"path not found", Op::open, 1, Fault::dos(DosError::path_not_found), 5, 76},
      {"sharing violation", Op::open, 1,
       Fault::dos(DosError::access_denied, ErrorCause::sharing_violation), 5, 70},
      {"lock violation", Op::open, 1,
       Fault::dos(DosError::access_denied, ErrorCause::lock_violation), 3, 70},
      {"sharing violation before version 3", Op::open, 1,
       Fault::dos(DosError::access_denied, ErrorCause::sharing_violation), 2, 75},
      {"access denied", Op::open, 1, Fault::dos(DosError::access_denied), 5, 75},
      {"file not found", Op::open, 1, Fault::dos(DosError::file_not_found), 5, 53},
      {"too many open files", Op::open, 1, Fault::dos(DosError::too_many_open_files), 5, 53},
      {"invalid handle", Op::open, 1, Fault::dos(DosError::invalid_handle), 5, 53},
      {"drive not ready", Op::open, 1, Fault::critical_error(host::Critical::not_ready, false), 5,
       71},
  };
  for (const FailureRow& row : rows) expect_opening_fails(row, Direction::reading, "x\r\n");
}

TEST_F(ChannelsOpen, EachFailureOfAnOpeningForWritingGivesItsErrorNumber) {
  // The first three faults carry the same DOS error and differ only in their cause, so rows that
  // use them show whether the cause is taken into account.
  const Fault denied = Fault::dos(DosError::access_denied);
  const Fault sharing = Fault::dos(DosError::access_denied, ErrorCause::sharing_violation);
  const Fault no_room = Fault::dos(DosError::access_denied, ErrorCause::no_directory_room);
  const Fault not_found = Fault::dos(DosError::file_not_found);
  const Fault no_path = Fault::dos(DosError::path_not_found);
  const Fault too_many = Fault::dos(DosError::too_many_open_files);
  // The file is missing unless the row fails the first opening, so creation is reached.
  const FailureRow rows[] = {
      {"path not found, first opening", Op::open, 1, no_path, 5, 76},
      {"sharing violation, first opening", Op::open, 1, sharing, 5, 70},
      {"sharing violation, first opening, version 2", Op::open, 1, sharing, 2, 75},
      {"access denied, first opening", Op::open, 1, denied, 5, 75},
      {"too many open files, first opening", Op::open, 1, too_many, 5, 67},
      {"access denied, creation", Op::create, 1, denied, 5, 75},
      {"no directory room, creation", Op::create, 1, no_room, 5, 67},
      {"access denied, creation, version 2", Op::create, 1, denied, 2, 67},
      {"file not found, creation", Op::create, 1, not_found, 5, 53},
      {"path not found, creation", Op::create, 1, no_path, 5, 67},
      {"too many open files, creation", Op::create, 1, too_many, 5, 67},
      {"file not found, second opening", Op::open, 2, not_found, 5, 53},
      {"access denied, second opening", Op::open, 2, denied, 5, 75},
      {"sharing violation, second opening", Op::open, 2, sharing, 5, 70},
      {"path not found, second opening", Op::open, 2, no_path, 5, 67},
      {"too many open files, second opening", Op::open, 2, too_many, 5, 67},
      {"write-protected disk, creation", Op::create, 1,
       Fault::critical_error(host::Critical::write_protected, false), 5, 70},
  };
  // The stage matters as well as the error: path not found is 76 at the first opening but 67 at
  // the creation and at the second opening. Access denied at the creation is 75 under version 5
  // and 67 under version 2.
  for (const FailureRow& row : rows) expect_opening_fails(row, Direction::writing, std::nullopt);
}

TEST_F(ChannelsOpen, AWriteOpeningCreatesAMissingFileClosesItAndOpensItAgain) {
  ASSERT_EQ(error_opening("new.txt", 3, Direction::writing), 0);
  EXPECT_EQ(file_requests(), (std::vector<Op>{Op::open, Op::create, Op::close, Op::open}));
  // The lower-case relative name reaches the host as a full path in upper case.
  EXPECT_EQ(host.requests_of(Op::create)[0].path, "C:\\WORK\\NEW.TXT");
  channels.close(3);
  // Nothing was written, yet the created file stays behind, empty.
  EXPECT_EQ(host.bytes_of("C:\\WORK\\NEW.TXT"), "");
  EXPECT_EQ(host.open_handles(), 0);
}

// A host that cannot say who chose a file it opened by a path (a handle it kept no record of)
// has that file refused, for reading and for writing alike: the rule fails closed.
TEST_F(ChannelsOpen, AFileTheHostCannotSayWhoChoseIsRefusedWithPermissionDenied) {
  host.add_file(kTarget, "old contents\r\n");
  host.steering_unknown.insert(kTarget);
  EXPECT_EQ(error_opening("target.txt", 1, Direction::reading), 70);
  EXPECT_EQ(error_opening("target.txt", 3, Direction::writing), 70);
  EXPECT_FALSE(channels.is_open(1));
  EXPECT_FALSE(channels.is_open(3));
  EXPECT_EQ(host.open_handles(), 0);
  EXPECT_EQ(host.bytes_of(kTarget), "old contents\r\n");
}

TEST_F(ChannelsOpen, AWriteOpeningLeavesAnExistingFileAsItIsUntilItsFirstHandOver) {
  host.add_file(kTarget, "old contents\r\n");
  ASSERT_EQ(error_opening("target.txt", 3, Direction::writing), 0);
  EXPECT_TRUE(host.requests_of(Op::create).empty());
  EXPECT_EQ(host.bytes_of(kTarget), "old contents\r\n");
  // Its replacement starts empty: there is nothing to cut.
  EXPECT_FALSE(channels.get(3).pending_cut());
  EXPECT_EQ(channels.get(3).full_path(), kTarget);
}

TEST_F(ChannelsOpen, AFileWrittenInPlaceIsCutAtItsFirstHandOver) {
  // Without guarding there is no replacement file to write to, so the old bytes must be cut from
  // the file itself. The cut stays pending after the opening; here nothing is written, so the
  // close is what carries it out.
  host.guarded = false;
  host.add_file(kTarget, "old contents\r\n");
  ASSERT_EQ(error_opening("target.txt", 3, Direction::writing), 0);
  EXPECT_EQ(host.bytes_of(kTarget), "old contents\r\n");
  EXPECT_TRUE(channels.get(3).pending_cut());
  channels.close(3);
  EXPECT_EQ(host.bytes_of(kTarget), "");
}

TEST_F(ChannelsOpen, AnEmptyNameIsABadFileNameOrNumber) {
  EXPECT_EQ(error_opening("", 1, Direction::reading), 52);
  EXPECT_EQ(error_opening("", 3, Direction::writing), 52);
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(ChannelsOpen, AChannelNumberAlreadyOpenIsFileAlreadyOpen) {
  host.add_file(kTarget, "x\r\n");
  host.add_file("C:\\WORK\\OTHER.TXT", "y\r\n");
  ASSERT_EQ(error_opening("TARGET.TXT", 1, Direction::reading), 0);
  const std::size_t asked = host.requests.size();
  EXPECT_EQ(error_opening("OTHER.TXT", 1, Direction::reading), 55);
  // A device name that is valid for writing is refused in the same way, since the number is
  // already taken.
  EXPECT_EQ(error_opening("CONS:", 1, Direction::writing), 55);
  EXPECT_EQ(host.requests.size(), asked);  // refused before the host is asked
  // The name is checked first: a bad name on an open number is still a bad name.
  EXPECT_EQ(error_opening("A<B", 1, Direction::reading), 64);
  // The refused openings must leave the channel that holds the number as it was.
  EXPECT_EQ(channels.get(1).full_path(), kTarget);
}

TEST_F(ChannelsOpen, ADiskFileOpenOnTheSameFullPathCannotBeOpenedForWriting) {
  host.add_file(kTarget, "x\r\n");
  ASSERT_EQ(error_opening("TARGET.TXT", 1, Direction::reading), 0);
  // Channel 3 is free, so this 55 comes from the path. Both spellings resolve to the path that
  // channel 1 holds, which shows that full paths are compared and not the names as given.
  EXPECT_EQ(error_opening(".\\target.txt", 3, Direction::writing), 55);
  EXPECT_EQ(error_opening("\\WORK\\Target.Txt", 3, Direction::writing), 55);
  EXPECT_FALSE(channels.is_open(3));
  // Reading it again on another channel is allowed; a different path may be written.
  EXPECT_EQ(error_opening("TARGET.TXT", 2, Direction::reading), 0);
  EXPECT_EQ(error_opening("OTHER.TXT", 3, Direction::writing), 0);
  channels.close(1);
  channels.close(2);
  channels.close(3);
  // With the reading channels closed, nothing holds the path any longer and the opening refused
  // above succeeds.
  EXPECT_EQ(error_opening("TARGET.TXT", 3, Direction::writing), 0);
}

TEST_F(ChannelsOpen, NoRoomInTheTextStoreForTheChannelBlockIsOutOfMemory) {
  host.add_file(kTarget, "x\r\n");
  // The block of C:\WORK\TARGET.TXT takes 572 bytes: it fits a store of exactly that room.
  const struct {
    std::size_t room;
    int error;
  } rows[] = {{500, 7}, {571, 7}, {572, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.room);
    runtime::TextStore small(row.room);
    {
      runtime::Channels tight(host, small, explanation);
      const int error =
          support::error_raised_by([&] { tight.open("TARGET.TXT", 1, Direction::reading); });
      EXPECT_EQ(error, row.error);
      EXPECT_EQ(tight.is_open(1), row.error == 0);
      EXPECT_EQ(small.used(), row.error == 0 ? 572u : 0u);
      if (row.error == 0) tight.close(1);
    }
    // Closed, or never opened: nothing of the file is held once the channels are gone (the
    // file read is kept known until then).
    EXPECT_EQ(host.open_handles(), 0);
  }
}

TEST_F(ChannelsOpen, TheChannelBlockWithItsFullPathIsChargedAndGivenBack) {
  host.add_file(kTarget, "x\r\n");
  ASSERT_EQ(error_opening("TARGET.TXT", 1, Direction::reading), 0);
  // 512 bytes, the full path with its NUL rounded to even, and the bookkeeping.
  EXPECT_EQ(store.used(), 512u + 20u + 40u);
  channels.close(1);
  EXPECT_EQ(store.used(), 0u);
}

TEST_F(ChannelsOpen, ANameTheHostResolvesToACharacterDeviceGetsAOneByteRawBlock) {
  // The name lacks the form of four letters and a colon, so it is opened as a path, and it is the
  // host that reports a character device behind it.
  host.files["C:\\DEV\\NUL"].character_device = true;
  host.directories.insert("C:\\DEV");
  ASSERT_EQ(error_opening("\\dev\\nul", 1, Direction::reading), 0);
  const runtime::Channel& channel = channels.get(1);
  // The two queries differ on purpose: is_device() is false because the name selected no device,
  // while character_device() reflects what the host said about the handle.
  EXPECT_FALSE(channel.is_device());
  EXPECT_TRUE(channel.character_device());
  EXPECT_EQ(channel.transfer().block_size, 1u);
  EXPECT_EQ(channel.transfer().width, runtime::kNoWidth);
  // Counted before the second opening, so the one request belongs to the opening for reading.
  EXPECT_EQ(host.requests_of(Op::set_raw).size(), 1u);
  channels.close(1);
  ASSERT_EQ(error_opening("\\dev\\nul", 3, Direction::writing), 0);
  // A character device has no old contents to cut or replace, so writing to it needs neither a
  // pending cut nor a replacement.
  EXPECT_FALSE(channels.get(3).pending_cut());
  EXPECT_TRUE(host.requests_of(Op::begin_replacement).empty());
}

TEST_F(ChannelsOpen, ACharacterDeviceThatCannotBeSwitchedToRawModeIsADeviceIoError) {
  host.files["C:\\DEV\\NUL"].character_device = true;
  host.directories.insert("C:\\DEV");
  // The file itself opens and only the switch to raw mode fails, so the opening already holds a
  // handle and must give it back.
  host.faults = {{Op::set_raw, 1, Fault::dos(DosError::access_denied), std::nullopt, {}}};
  EXPECT_EQ(error_opening("\\DEV\\NUL", 1, Direction::reading), 57);
  EXPECT_FALSE(channels.is_open(1));
  EXPECT_EQ(host.open_handles(), 0);
  EXPECT_EQ(store.used(), 0u);
}

TEST_F(ChannelsOpen, ClosingAChannelThatIsNotOpenDoesNothing) {
  channels.close(1);
  // Numbers that were never opened are accepted silently, which lets callers close without asking
  // first.
  channels.close(255);
  EXPECT_TRUE(host.requests.empty());
}

// A file read stays known through one more handle until a file is opened for writing; closed
// for good, it leaves none, and the next file read is the one known.
TEST_F(ChannelsOpen, AFileReadAndClosedForgettingLeavesNoHandle) {
  host.add_file(kTarget, "A\r\n");
  host.add_file("C:\\WORK\\OTHER.TXT", "B\r\n");
  channels.open("OTHER.TXT", 1, Direction::reading);
  channels.close(1);
  EXPECT_EQ(host.open_handles(), 1);
  channels.open("TARGET.TXT", 2, Direction::reading);
  channels.close_forgetting(2);
  EXPECT_EQ(host.open_handles(), 1);
  channels.open("OTHER.TXT", 1, Direction::reading);
  channels.close_forgetting(1);
  EXPECT_EQ(host.open_handles(), 1);
}

// A settings file that names itself as the target is read twice: the second reading is the one
// the opening for writing compares, and the run rewrites it.
TEST(ChannelsInARun, ASettingsFileThatIsItsOwnTargetIsRewritten) {
  sim::SimHost host;
  std::string bytes = "NEW\r\nKOSLAN.CFG\r\n";
  for (int line = 3; line <= 52; ++line) bytes += "L" + std::to_string(line) + "\r\n";
  host.add_file(support::kSimSettings, bytes);
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 0);
  const std::string after = host.bytes_of(support::kSimSettings);
  EXPECT_EQ(after.substr(0, 25), "NEW\r\nKOSLAN.CFG\r\nL3\r\nL4\r\n");
  EXPECT_NE(after.find("L18\r\nNEW\r\nL20\r\n"), std::string::npos);
  EXPECT_EQ(host.open_handles(), 0);
}

// The whole run: a read-only target is read, then refused at the opening for writing.
TEST(ChannelsInARun, AReadOnlyTargetFailsAtStep60WithPathFileAccessErrorAndStaysUnchanged) {
  sim::SimHost host;
  support::prepare_run(host, 60);
  // Read-only does not hinder the opening for reading at step 6, so the run gets as far as the
  // opening for writing at step 60.
  host.files[support::kSimTarget].read_only = true;
  const std::string before = host.bytes_of(support::kSimTarget);
  const host::Ending ending = patch::run(host);
  // The error number serves twice: as the exit status and in the report.
  EXPECT_EQ(ending.status, 75);
  EXPECT_EQ(host.output, support::report_at(75, 60));
  EXPECT_EQ(host.bytes_of(support::kSimTarget), before);
  EXPECT_TRUE(host.requests_of(Op::create).empty());
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(ChannelsInARun, AMissingDirectoryInTheTargetPathFailsAtStep6WithPathNotFound) {
  sim::SimHost host;
  // The second settings line is the target path. Its directory does not exist on the host, so the
  // opening for reading at step 6 already fails.
  host.add_file(support::kSimSettings, "NEW\r\nNODIR\\TARGET.TXT\r\n");
  patch::run(host);
  EXPECT_EQ(host.output, support::report_at(76, 6));
}

}  // namespace
