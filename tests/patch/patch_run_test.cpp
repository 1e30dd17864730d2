#include "patch/patch_run.h"

#include <gtest/gtest.h>

#include <set>

#include "runtime/failure.h"
#include "support/binary_run.h"
#include "support/row_name.h"
#include "support/sim_run.h"

namespace {

using sim::Op;
using support::kSimSettings;
using support::kSimTarget;
using support::report_at;

// The target has 60 lines, so the last eight must be gone afterwards. A good run also prints
// nothing and leaves no handle open.
TEST(PatchRun, RewritesTheFirst52LinesWithLine19Replaced) {
  sim::SimHost host;
  support::prepare_run(host, 60);
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(host.bytes_of(kSimTarget), support::expected_rewrite());
  EXPECT_EQ(host.output, "");
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(PatchRun, KeepsEveryOtherLineByteForByteAndEndsEachWithCrLf) {
  sim::SimHost host;
  std::string target;
  std::string expected;
  for (int k = 1; k <= 52; ++k) {
    // Lines with odd bytes, a lone CR as line end on some, no line end on the last.
    std::string line = "L";
    line += std::to_string(k);
    line.append(" \t\"x,y\"\x7F\xFF");
    const std::string end = k == 52 ? "" : (k % 5 == 0 ? "\r" : "\r\n");
    target += line + end;
    expected += (k == 19 ? std::string("R") : line) + "\r\n";
  }
  host.add_file(kSimSettings, "R,TARGET.TXT\r\n");
  host.add_file(kSimTarget, target);
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.bytes_of(kSimTarget), expected);
}

TEST(PatchRun, DropsWhatFollowsLine52AndATrailingCtrlZ) {
  sim::SimHost host;
  support::prepare_run(host, 52);
  host.files[kSimTarget].bytes += "\x1A";
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.bytes_of(kSimTarget), support::expected_rewrite());
}

TEST(PatchRun, AnEmptyReplacementLeavesLine19Empty) {
  sim::SimHost host;
  support::prepare_run(host, 52, "");
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(host.bytes_of(kSimTarget), support::expected_rewrite(""));
}

TEST(PatchRun, TheSettingsFileCanBeItsOwnTarget) {
  sim::SimHost host;
  host.add_file(kSimSettings, "NEW\r\nKOSLAN.CFG\r\n" + support::numbered_lines(58));
  EXPECT_EQ(patch::run(host).status, 0);
  std::string expected = "NEW\r\nKOSLAN.CFG\r\n";
  for (int k = 3; k <= 52; ++k) {
    expected += (k == 19 ? std::string("NEW") : "line " + std::to_string(k - 2)) + "\r\n";
  }
  EXPECT_EQ(host.bytes_of(kSimSettings), expected);
}

// One run that must fail: its input files, and the status, message and step expected of it. A
// target of 0 lines is an empty file that opens and then fails at its first line, unlike -1, where
// the opening itself fails.
struct FailureCase {
  const char* what;
  const char* settings;  // nullptr: no settings file
  int target_lines;      // -1: no target file
  int status;
  const char* message;
  int step;
};

class PatchRunFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PatchRunFailure, StopsAtTheStepWithItsReportAndTouchesNothing) {
  const FailureCase& c = GetParam();
  sim::SimHost host;
  if (c.settings != nullptr) host.add_file(kSimSettings, c.settings);
  if (c.target_lines >= 0) host.add_file(kSimTarget, support::numbered_lines(c.target_lines));
  // A copy taken before the run, so that the files can be compared byte for byte afterwards. The
  // checks on create and write requests go further: the run must not even have begun a
  // replacement.
  const auto before = host.files;
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, c.status) << c.what;
  EXPECT_EQ(host.output, report_at(c.message, c.step)) << c.what;
  EXPECT_TRUE(host.requests_of(Op::create).empty()) << c.what;
  EXPECT_TRUE(host.requests_of(Op::write).empty()) << c.what;
  for (const auto& [path, file] : before) EXPECT_EQ(host.bytes_of(path), file.bytes) << path;
  EXPECT_EQ(host.open_handles(), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchRunFailure,
    testing::Values(
        FailureCase{"no settings file", nullptr, 60, 53, "File not found", 2},
        FailureCase{"one item only", "NEW\r\n", 60, 62, "Input past end of file", 4},
        FailureCase{"empty settings", "", 60, 62, "Input past end of file", 3},
        FailureCase{"empty target path", "NEW\r\n\r\n", 60, 52, "Bad file name or number", 6},
        FailureCase{"missing target", "NEW\r\nTARGET.TXT\r\n", -1, 53, "File not found", 6},
        FailureCase{"missing directory", "NEW\r\nNO\\T.TXT\r\n", 60, 76, "Path not found", 6},
        FailureCase{"bad target name", "NEW\r\nA<B\r\n", 60, 64, "Bad file name", 6},
        FailureCase{"40 lines", "NEW\r\nTARGET.TXT\r\n", 40, 62, "Input past end of file", 47},
        FailureCase{"empty target", "NEW\r\nTARGET.TXT\r\n", 0, 62, "Input past end of file", 7},
        FailureCase{"51 lines", "NEW\r\nTARGET.TXT\r\n", 51, 62, "Input past end of file", 58}),
    support::RowName<&FailureCase::what>{});

TEST(PatchRunFailure, LfLineEndsMakeOneLongLineAndFailAtLine2) {
  sim::SimHost host;
  host.add_file(kSimSettings, "NEW\r\nTARGET.TXT\r\n");
  host.add_file(kSimTarget, support::numbered_lines(60, "\n"));
  EXPECT_EQ(patch::run(host).status, 62);
  EXPECT_EQ(host.output, report_at("Input past end of file", 8));
  EXPECT_EQ(host.bytes_of(kSimTarget), support::numbered_lines(60, "\n"));
}

TEST(PatchRunTextStore, HoldsA32766ByteLineButNeverA32767ByteOne) {
  for (const std::size_t length : {std::size_t{32766}, std::size_t{32767}}) {
    sim::SimHost host;
    host.add_file(kSimSettings, "NEW\r\nTARGET.TXT\r\n");
    const std::string target = std::string(length, 'x') + "\r\n" + support::numbered_lines(55);
    host.add_file(kSimTarget, target);
    const host::Ending ending = patch::run(host);
    if (length == 32766) {
      EXPECT_EQ(ending.status, 0);
      EXPECT_EQ(host.bytes_of(kSimTarget).substr(0, length + 2), target.substr(0, length + 2));
    } else {
      EXPECT_EQ(ending.status, 14);
      EXPECT_EQ(host.output, report_at("Out of string space", 7));
      // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of more than 32,000
      // bytes.
      EXPECT_TRUE(host.bytes_of(kSimTarget) == target);
    }
  }
}

TEST(PatchRunTextStore, LinesThatOutgrowTheStoreFailWhereTheyNoLongerFit) {
  // Items "NEW" (6 bytes in the store) and "TARGET.TXT" (12), the reading channel's block
  // (572): 60,268 bytes are left for lines. Two lines of 30,000 bytes take 60,004 of them,
  // leaving 264: 33 more lines of "line k" (8 bytes each) fit, the 36th line does not.
  sim::SimHost host;
  host.add_file(kSimSettings, "NEW\r\nTARGET.TXT\r\n");
  std::string target = std::string(30000, 'a') + "\r\n" + std::string(30000, 'b') + "\r\n";
  for (int k = 3; k <= 60; ++k) target += "line " + std::to_string(k % 10) + "\r\n";
  host.add_file(kSimTarget, target);
  EXPECT_EQ(patch::run(host).status, 14);
  EXPECT_EQ(host.output, report_at("Out of string space", 6 + 36));
  EXPECT_TRUE(host.bytes_of(kSimTarget) == target);
}

TEST(PatchRunTextStore, ItemsThatLeaveNoRoomForTheTargetsBlockAreOutOfMemory) {
  // Item 1 of 32,766 bytes takes 32,768 bytes of the store. Item 2 is read while the settings
  // file's block (572 bytes) is held: 27,518 bytes are free for it, and its 27,500 bytes take
  // 27,502. Once that block is given back, 588 bytes are free, too few for the block of the
  // target's deep full path (121 characters: 674 bytes), whose name keeps only three
  // characters of its long extension.
  std::string directories;
  for (int level = 0; level < 12; ++level) directories += "AAAAAAAA\\";
  std::string item2 = directories + "T.TXT";
  // The padding goes into the extension, so item 2 becomes 27,500 bytes long and still names T.TXT
  // in the deepest directory.
  item2 += std::string(27500 - item2.size(), 'T');
  const std::string target = "C:\\WORK\\" + directories + "T.TXT";
  ASSERT_EQ(target.size(), 121u);
  sim::SimHost host;
  host.add_file(kSimSettings, std::string(32766, 'r') + "\r\n" + item2 + "\r\n");
  // Cuts the six characters of "\T.TXT", leaving the directory without a closing backslash. The
  // directory and the file both exist, so lack of room is what stops the opening.
  host.directories.insert(target.substr(0, target.size() - 6));
  host.add_file(target, support::numbered_lines(52));
  EXPECT_EQ(patch::run(host).status, 7);
  EXPECT_EQ(host.output, report_at("Out of memory", 6));
  EXPECT_EQ(host.open_handles(), 0);
  EXPECT_EQ(host.bytes_of(target), support::numbered_lines(52));
}

TEST(PatchRunRequests, ReadsNothingBeyondTheBlockThatEndsLine52) {
  sim::SimHost host;
  // Used for the settings file; the target's contents are replaced below.
  support::prepare_run(host, 0);
  // 52 lines of 20 bytes + CR LF: line 52 ends at byte 1,144, in block 3; much more follows.
  std::string target;
  for (int k = 1; k <= 52; ++k) target += std::string(20, 'a' + k % 26) + "\r\n";
  target += std::string(100000, 'z');
  host.files[kSimTarget].bytes = target;
  EXPECT_EQ(patch::run(host).status, 0);
  int target_reads = 0;
  // The settings file is read in blocks of 512 bytes too, so the reads of the target are counted
  // by path.
  for (const sim::Request& r : host.requests_of(Op::read)) {
    EXPECT_EQ(r.size, 512u);
    if (r.path == kSimTarget) ++target_reads;
  }
  EXPECT_EQ(target_reads, 3);
  std::vector<std::size_t> writes;
  for (const sim::Request& r : host.requests_of(Op::write)) writes.push_back(r.size);
  // 1,144 bytes less the 17 that the shorter line 19 saves, into a replacement that starts
  // empty: no cut is asked for.
  EXPECT_EQ(writes, (std::vector<std::size_t>{512, 512, 103}));
}

TEST(PatchRunRequests, NeverHoldsTwoFilesOpenAndReadsAllLinesBeforeWriting) {
  sim::SimHost host;
  support::prepare_run(host, 60);
  int open_now = 0;
  int most_open = 0;
  bool target_read_finished = false;
  bool wrote_before_reading_finished = false;
  // Counts the settings file and the target as they open and close. A path with ".~NEW" is the
  // replacement being written and is left out of the count. Closing the target marks the end of
  // reading, so a write request before that moment sets the flag, which stays set.
  host.on_request = [&](const sim::Request& r) {
    if (r.op == Op::open && r.path.find(".~NEW") == std::string::npos) ++open_now;
    if (r.op == Op::close && r.path == kSimTarget) {
      --open_now;
      target_read_finished = true;
    }
    if (r.op == Op::close && r.path == kSimSettings) --open_now;
    if (r.op == Op::write && !target_read_finished) wrote_before_reading_finished = true;
    most_open = std::max(most_open, open_now);
  };
  EXPECT_EQ(patch::run(host).status, 0);
  EXPECT_EQ(most_open, 1);
  EXPECT_FALSE(wrote_before_reading_finished);
}

// Steps 1 to 113 have a location for the step and one for its poll, and step 114 has the step
// alone: 227 offsets, which must all differ for a report to identify its place.
TEST(PatchRunLocations, EveryStepAndEveryPollHasItsOwnLocation) {
  std::set<std::uint16_t> seen;
  for (int step = 1; step <= 113; ++step) {
    EXPECT_TRUE(seen.insert(patch::location_offset({step, false})).second) << step;
    EXPECT_TRUE(seen.insert(patch::location_offset({step, true})).second) << step;
  }
  EXPECT_TRUE(seen.insert(patch::location_offset({114, false})).second);
}

// Step 114 ends the run with nothing left open, so no run shows its location: it is pinned here.
TEST(PatchRunLocations, AreTheAddressesJustAfterEachCall) {
  struct Row {
    patch::Place place;
    std::uint16_t offset;
  };
  // A poll comes just before its step, five bytes lower, and a step with its poll takes ten bytes.
  // So the poll of step 60 is at 0x003A + 59 * 10 = 0x0288. Step 114 has no poll and follows step
  // 113 after five bytes, at 0x04A4 instead of 0x04A9.
  const Row rows[] = {
      {{1, true}, 0x003A},   {{1, false}, 0x003F},   {{2, true}, 0x0044},
      {{2, false}, 0x0049},  {{60, true}, 0x0288},   {{60, false}, 0x028D},
      {{113, true}, 0x049A}, {{113, false}, 0x049F}, {{114, false}, 0x04A4},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(patch::location_offset(row.place), row.offset)
        << "step " << row.place.step << (row.place.poll ? " (poll)" : "");
  }
  EXPECT_EQ(patch::kLocationSegment, 0x1F3A);
}

}  // namespace
