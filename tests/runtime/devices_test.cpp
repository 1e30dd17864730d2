#include "runtime/devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "patch/patch_run.h"
#include "patch/text_file.h"
#include "runtime/channels.h"
#include "runtime/failure.h"
#include "support/binary_run.h"
#include "support/raised.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using runtime::Device;
using runtime::Direction;
using sim::Op;

TEST(DeviceNames, NameADeviceByFourLettersInAnyCaseAndAColonFifth) {
  // The match is strict about position: CON: has its colon fourth, A:LPT1: and the name with a
  // leading blank start elsewhere, and LPT1 has no colon at all. What follows the colon plays no
  // part in the lookup, as com2:9600 shows.
  const std::pair<const char*, Device> cases[] = {
      {"KYBD:", Device::keyboard}, {"scrn:", Device::screen},   {"Cons:", Device::console},
      {"COM1:", Device::com1},     {"com2:9600", Device::com2}, {"lpt1:", Device::lpt1},
      {"LPT2:BIN", Device::lpt2},  {"lPt3:", Device::lpt3},     {"PIPE:", Device::pipe},
      {"LPT1", Device::none},      {"LPT1X", Device::none},     {"LPT4:", Device::none},
      {"COM3:", Device::none},     {"CON:", Device::none},      {"NUL", Device::none},
      {"LPT:", Device::none},      {"A:LPT1:", Device::none},   {" LPT1:", Device::none},
      {"LPT1 :", Device::none},    {"", Device::none},
  };
  for (const auto& [name, device] : cases) EXPECT_EQ(devices::find(name), device) << name;
}

class DevicesOpen : public ::testing::Test, protected support::SimChannels {
 protected:
  int error_opening(const std::string& name, int number, Direction direction) {
    return support::error_raised_by([&] { channels.open(name, number, direction); });
  }

  // The text a failure without location gives, or "" when the opening succeeds.
  std::string unlocated_opening(const std::string& name) {
    // Only failures without a location are caught here. One with an error number passes through
    // and fails the test.
    try {
      channels.open(name, 1, Direction::reading);
    } catch (const failure::RaisedUnlocated& raised) {
      return failure::unlocated_report(raised.kind);
    }
    return "";
  }

  void write_lines(int number, std::initializer_list<std::string_view> lines) {
    // The line end is not part of the text given; it is added on the way out, which is how the
    // tests see each device's own ending.
    for (std::string_view line : lines) text_file::write_line(channels, number, line);
  }
};

TEST_F(DevicesOpen, ADeviceInTheWrongDirectionIsABadFileModeBeforeAnyOtherCheck) {
  // LPT2:X would also be a bad option text, but the direction is checked first, so it gives 54.
  // The last line of the test opens a printer with the same option in the allowed direction and
  // gets 64.
  const std::pair<const char*, Direction> refused[] = {
      {"LPT1:", Direction::reading}, {"LPT2:X", Direction::reading}, {"lpt3:", Direction::reading},
      {"SCRN:", Direction::reading}, {"CONS:", Direction::reading},  {"KYBD:", Direction::writing},
  };
  for (const auto& [name, direction] : refused) {
    EXPECT_EQ(error_opening(name, 1, direction), 54) << name;
  }
  EXPECT_TRUE(host.requests.empty());
  EXPECT_EQ(error_opening("LPT1:X", 3, Direction::writing), 64);
}

TEST_F(DevicesOpen, ThePipeIsNeverAvailable) {
  // The pipe gives 68 in both directions, with or without an option text, and without a request to
  // the host.
  EXPECT_EQ(error_opening("PIPE:", 1, Direction::reading), 68);
  EXPECT_EQ(error_opening("pipe:x", 3, Direction::writing), 68);
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(DevicesOpen, APrinterTakesAnEmptyOptionTextBlanksOrBinAndNothingElse) {
  // Blanks around BIN and its case do not matter. A blank inside it, a tab, a missing letter or
  // anything added makes the text a bad one.
  const std::pair<const char*, int> cases[] = {
      {"LPT1:", 0},       {"LPT1:   ", 0},   {"LPT1:BIN", 0},   {"LPT1: bin ", 0},
      {"LPT1:  BiN", 0},  {"LPT1:X", 64},    {"LPT1:BINX", 64}, {"LPT1:B IN", 64},
      {"LPT1:\tBIN", 64}, {"LPT1:BIN,", 64}, {"LPT1:BI", 64},
  };
  for (const auto& [name, error] : cases) {
    EXPECT_EQ(error_opening(name, 3, Direction::writing), error) << name;
    // Also reached after a refused opening, where closing does nothing; after a good one it frees
    // number 3 for the next name.
    channels.close(3);
  }
  EXPECT_EQ(host.open_handles(), 0);
}

TEST_F(DevicesOpen, APrinterPrintsEightyColumnLinesWithCrLfAndClosesItsHandle) {
  ASSERT_EQ(error_opening("lpt2:", 3, Direction::writing), 0);
  EXPECT_EQ(host.last_port, 2);
  EXPECT_EQ(channels.get(3).transfer().width, 80);
  write_lines(3, {"first", "", "third\x1A\xFF"});
  channels.close(3);
  // A printer passes 0x1A and 0xFF on unchanged, whereas the console drops 0xFF.
  EXPECT_EQ(host.files["LPT2:"].written, "first\r\n\r\nthird\x1A\xFF\r\n");
  EXPECT_EQ(host.requests_of(Op::close).size(), 1u);
  EXPECT_EQ(host.open_handles(), 0);
  ASSERT_EQ(error_opening("LPT1:BIN", 3, Direction::writing), 0);
  // The BIN option takes away the 80-column width, so no value is ever moved to a new line.
  EXPECT_EQ(channels.get(3).transfer().width, runtime::kNoWidth);
}

TEST_F(DevicesOpen, APrinterThatCannotBeOpenedIsUnavailable) {
  // Out of paper at the opening makes the device unavailable, 68. The same condition during a
  // write is error 27, as the table of faults further down shows.
  host.faults = {{Op::open_printer,
                  1,
                  host::Fault::critical_error(host::Critical::out_of_paper, true),
                  {},
                  {}}};
  EXPECT_EQ(error_opening("LPT1:", 3, Direction::writing), 68);
  EXPECT_FALSE(channels.is_open(3));
}

TEST_F(DevicesOpen, TheScreenIsFortyColumnsWideBelowEightyAndEightyOtherwiseWithCrAlone) {
  // The two widths on each side of the limit show that nothing in between is used: 79 columns
  // still give 40, and 132 give no more than 80.
  const std::pair<int, int> widths[] = {{40, 40}, {79, 40}, {80, 80}, {132, 80}};
  for (const auto& [columns, width] : widths) {
    host.columns = columns;
    ASSERT_EQ(error_opening("SCRN:anything", 3, Direction::writing), 0);
    EXPECT_EQ(channels.get(3).transfer().width, width) << columns;
    channels.close(3);
  }
  ASSERT_EQ(error_opening("scrn:", 3, Direction::writing), 0);
  write_lines(3, {"one", "two"});
  // Compared while the channel is still open: the lines must reach the screen without waiting for
  // a close.
  EXPECT_EQ(host.files["SCRN:"].written, "one\rtwo\r");
}

TEST_F(DevicesOpen, TheConsoleWritesToStandardOutputDroppingFFBytesAndStaysOpen) {
  ASSERT_EQ(error_opening("CONS:ignored", 3, Direction::writing), 0);
  // The literal is split so that the 'b' is not taken as a further hex digit of \xFF.
  write_lines(3, {"a\xFF"
                  "b\x1A",
                  std::string(300, 'x')});
  channels.close(3);
  // The 300 bytes come out as one unbroken line, and 0x1A is written like any other byte; only
  // 0xFF is missing.
  EXPECT_EQ(host.output, "ab\x1A\r\n" + std::string(300, 'x') + "\r\n");
  EXPECT_TRUE(host.requests_of(Op::close).empty());
}

TEST_F(DevicesOpen, TheKeyboardReadsALineUpToItsCrAndNotOneByteMore) {
  host.files["KYBD:"].bytes = "abc\rdef\r\nrest";
  ASSERT_EQ(error_opening("KYBD:", 1, Direction::reading), 0);
  EXPECT_EQ(text_file::read_line(channels, 1, store), "abc");
  // One request for each byte: a, b, c and the CR. Asking for more would take keys that belong to
  // a later reader.
  EXPECT_EQ(host.requests_of(Op::read).size(), 4u);
  EXPECT_EQ(text_file::read_line(channels, 1, store), "def");
  // The second line ended at its CR, so the LF behind it was left in place and starts the third.
  // That line has no CR and ends with the input.
  EXPECT_EQ(text_file::read_line(channels, 1, store), "\nrest");
}

TEST_F(DevicesOpen, ASerialPortTakesItsOptionsAndEndsLinesWithCrOrWithCrLfUnderLf) {
  ASSERT_EQ(error_opening("COM1:9600,N,8,1", 3, Direction::writing), 0);
  ASSERT_TRUE(host.last_serial_setup);
  EXPECT_EQ(host.last_serial_setup->speed, 9600);
  EXPECT_EQ(host.last_serial_setup->parity, 'N');
  EXPECT_EQ(host.last_serial_setup->data_bits, 8);
  EXPECT_EQ(channels.get(3).transfer().width, runtime::kNoWidth);
  write_lines(3, {"one", "two"});
  channels.close(3);
  EXPECT_EQ(host.files["COM1:"].written, "one\rtwo\r");
  // The empty places between the commas leave those options out, and LF changes the line end from
  // CR alone to CR LF.
  ASSERT_EQ(error_opening("com2:1200,,,,LF", 3, Direction::writing), 0);
  EXPECT_EQ(host.last_port, 2);
  write_lines(3, {"one", "two"});
  channels.close(3);
  EXPECT_EQ(host.files["COM2:"].written, "one\r\ntwo\r\n");
}

TEST_F(DevicesOpen, ASerialPortAlreadyOpenIsFileAlreadyOpenBeforeItsOptionsAreRead) {
  ASSERT_EQ(error_opening("COM1:", 1, Direction::reading), 0);
  // Channel 3 is free, so the conflict is over the port. COM1:bad gives 55 and not 64, which shows
  // that the options have not been looked at yet.
  EXPECT_EQ(error_opening("COM1:9600", 3, Direction::writing), 55);
  EXPECT_EQ(error_opening("COM1:bad", 3, Direction::writing), 55);
  EXPECT_EQ(error_opening("COM2:", 3, Direction::writing), 0);
}

TEST_F(DevicesOpen, ASerialPortRefusesABadOptionTextBeforeAskingForMemory) {
  EXPECT_EQ(error_opening("COM1:9600,Q", 1, Direction::reading), 64);
  // A bad option text costs nothing: neither memory nor the port has been requested, so there is
  // nothing to undo.
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(DevicesOpen, ASerialPortWithoutMemoryForItsBuffersIsOutOfMemory) {
  host.memory = host::MemoryStatus::no_memory;
  EXPECT_EQ(error_opening("COM1:,,,,RB1024,TB256", 1, Direction::reading), 7);
  ASSERT_EQ(host.requests_of(Op::allocate_block).size(), 1u);
  // Both buffers come from a single block: 1024 for receiving and 256 for sending make 1280 bytes.
  EXPECT_EQ(host.requests_of(Op::allocate_block)[0].size, 1280u);
  // Memory is requested before the port, so a failure here leaves the port untouched.
  EXPECT_TRUE(host.requests_of(Op::open_serial).empty());
}

TEST_F(DevicesOpen, ADamagedMemoryArenaOrAnyOtherMemoryErrorIsAFailureWithoutLocation) {
  host.memory = host::MemoryStatus::arena_damaged;
  EXPECT_EQ(unlocated_opening("COM1:"), "\r\nDOS memory-arena error\r\n");
  host.memory = host::MemoryStatus::other_error;
  EXPECT_EQ(unlocated_opening("COM2:"), "\r\nFar heap corrupt\r\n");
}

TEST_F(DevicesOpen, ASerialPortThatIsNotPresentIsUnavailableAndGivesItsBuffersBack) {
  host.faults = {{Op::open_serial,
                  1,
                  host::Fault::critical_error(host::Critical::unknown_unit, true),
                  {},
                  {}}};
  EXPECT_EQ(error_opening("COM1:", 1, Direction::reading), 68);
  // The buffers were already allocated when the port failed to open, so the failed opening has to
  // release them itself.
  EXPECT_EQ(host.requests_of(Op::release_block).size(), 1u);
  EXPECT_FALSE(channels.is_open(1));
}

TEST_F(DevicesOpen, ClosingASerialPortReleasesThePortAndItsBuffers) {
  ASSERT_EQ(error_opening("COM2:", 1, Direction::reading), 0);
  channels.close(1);
  EXPECT_EQ(host.requests_of(Op::close).size(), 1u);
  ASSERT_EQ(host.requests_of(Op::release_block).size(), 1u);
  // Without sizes in the option text the block is 1024 bytes.
  EXPECT_EQ(host.requests_of(Op::release_block)[0].size, 1024u);
  EXPECT_EQ(host.open_handles(), 0);
  // Opening the port again proves that the close cleared its mark as open; otherwise this would
  // give 55.
  EXPECT_EQ(error_opening("COM2:", 1, Direction::reading), 0);
  // Now releasing the buffers fails. The close reports it, but the channel must count as closed
  // all the same.
  host.memory = host::MemoryStatus::arena_damaged;
  EXPECT_THROW(channels.close(1), failure::RaisedUnlocated);
  EXPECT_FALSE(channels.is_open(1));
}

TEST_F(DevicesOpen, FaultsWhileADeviceIsUsedGiveTheirErrorNumbers) {
  using host::Fault;
  struct Row {
    const char* name;
    Direction direction;
    Op op;
    Fault fault;
    int error;
  };
  const Row rows[] = {
      {"COM1:", Direction::reading, Op::read, Fault::of_kind(Fault::Kind::timeout), 24},
      {"COM1:", Direction::reading, Op::read, Fault::of_kind(Fault::Kind::overflow), 69},
      {"COM2:", Direction::writing, Op::write, Fault::of_kind(Fault::Kind::timeout), 24},
      {"COM2:", Direction::writing, Op::write,
       Fault::critical_error(host::Critical::read_fault, true), 57},
      {"LPT1:", Direction::writing, Op::write,
       Fault::critical_error(host::Critical::out_of_paper, true), 27},
      {"LPT1:", Direction::writing, Op::write,
       Fault::critical_error(host::Critical::not_ready, true), 24},
      {"LPT1:", Direction::writing, Op::write, Fault::dos(host::DosError::access_denied), 57},
      // A port that fails to close is a failure too.
      {"COM1:", Direction::reading, Op::close, Fault::dos(host::DosError::access_denied), 57},
      {"COM2:", Direction::writing, Op::close,
       Fault::critical_error(host::Critical::not_ready, true), 24},
      {"LPT1:", Direction::writing, Op::close, Fault::dos(host::DosError::access_denied), 57},
  };
  for (const Row& row : rows) {
    sim::SimHost fresh;
    fresh.files[std::string(row.name)].bytes = "line\r";
    fresh.faults = {{row.op, 1, row.fault, std::nullopt, row.name}};
    runtime::TextStore fresh_store;
    runtime::Explanation fresh_explanation;
    runtime::Channels fresh_channels(fresh, fresh_store, fresh_explanation);
    fresh_channels.open(row.name, 1, row.direction);
    const int error = support::error_raised_by([&] {
      if (row.op == Op::close) {
        fresh_channels.close(1);
      } else if (row.direction == Direction::reading) {
        text_file::read_line(fresh_channels, 1, fresh_store);
      } else {
        text_file::write_line(fresh_channels, 1, "line");
      }
    });
    EXPECT_EQ(error, row.error) << row.name << " " << static_cast<int>(row.fault.kind);
  }
}

// Whole runs whose target path names a device.
using support::report_at;

TEST(DevicesInARun, APrinterScreenOrConsoleTargetFailsAtStep6WithBadFileMode) {
  // Step 6 opens the target for reading, which these devices refuse with 54 before any line is
  // read.
  for (const char* target : {"lpt1:", "SCRN:", "CONS:"}) {
    sim::SimHost host;
    host.add_file(support::kSimSettings, std::string("NEW\r\n") + target + "\r\n");
    patch::run(host);
    EXPECT_EQ(host.output, report_at(54, 6)) << target;
  }
}

TEST(DevicesInARun, APipeTargetFailsAtStep6AsUnavailable) {
  sim::SimHost host;
  host.add_file(support::kSimSettings, "NEW\r\nPIPE:\r\n");
  patch::run(host);
  EXPECT_EQ(host.output, report_at(68, 6));
}

TEST(DevicesInARun, AKeyboardTargetTakesItsLinesAndThenFailsAtStep60) {
  sim::SimHost host;
  host.add_file(support::kSimSettings, "NEW\r\nKYBD:\r\n");
  // The keyboard can be read, so the run takes these 52 lines and fails only at step 60, where the
  // same name is opened for writing.
  host.files["KYBD:"].bytes = support::numbered_lines(52, "\r");
  patch::run(host);
  EXPECT_EQ(host.output, report_at(54, 60));
  EXPECT_EQ(host.files["KYBD:"].bytes, "");
}

TEST(DevicesInARun, ASerialTargetReadsItsLinesFromThePortAndWritesThemBack) {
  sim::SimHost host;
  host.add_file(support::kSimSettings, "NEW\r\nCOM1:9600,N,8,1\r\n");
  host.files["COM1:"].bytes = support::numbered_lines(52, "\r");
  const host::Ending ending = patch::run(host);
  EXPECT_EQ(ending.status, 0);
  std::string expected = support::expected_rewrite();
  // The port ends its lines with CR alone, so the LF after each CR is removed from the expected
  // text: "a\r\nb" becomes "a\rb". The search goes on from the same place, since the CR left there
  // no longer has that LF behind it.
  for (std::size_t at = expected.find("\r\n"); at != std::string::npos;
       at = expected.find("\r\n", at)) {
    expected.erase(at + 1, 1);
  }
  EXPECT_EQ(host.files["COM1:"].written, expected);
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(DevicesInARun, TheStepPollRunsWhileASerialPortIsWaitedForAndTakesABreak) {
  sim::SimHost host;
  host.add_file(support::kSimSettings, "NEW\r\nCOM1:\r\n");
  host.files["COM1:"].bytes = support::numbered_lines(10, "\r");
  // Polls 1 to 17 come before steps 1 to 17; step 17 reads line 11, which the port does not
  // have yet, so the 18th poll runs inside its wait.
  host.events_before_poll[18] = {{host::KeyEvent::Kind::interrupt, 0}};
  // Bounds the wait. If the port were asked over and over without a poll, the break would never be
  // seen; throwing at the sixth empty read makes the test fail where it would otherwise hang.
  int empty_reads = 0;
  host.on_request = [&](const sim::Request& r) {
    if (r.op == Op::read && r.path == "COM1:" && host.files["COM1:"].bytes.empty()) {
      if (++empty_reads > 5) throw std::runtime_error("the serial wait never polls");
    }
  };
  patch::run(host);
  EXPECT_EQ(host.output, "*Break*");
  EXPECT_EQ(host.polls, 18);
  EXPECT_EQ(host.open_handles(), 0);
}

TEST(DevicesInARun, ADamagedMemoryArenaEndsTheRunWithItsTextAlone) {
  sim::SimHost host;
  host.add_file(support::kSimSettings, "NEW\r\nCOM2:\r\n");
  // The damage comes to light when the port asks for its buffers. The failure has no location, so
  // the report names neither a step nor an error number.
  host.memory = host::MemoryStatus::arena_damaged;
  patch::run(host);
  EXPECT_EQ(host.output, "\r\nDOS memory-arena error\r\n");
}

}  // namespace
