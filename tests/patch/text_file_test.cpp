#include "patch/text_file.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/failure.h"
#include "support/row_name.h"
#include "support/sim_run.h"
#include "support/tokens.h"

namespace {

using sim::Op;
using support::bytes_of_tokens;

constexpr const char* kPath = "C:\\WORK\\T.TXT";
constexpr const char* kError62 = "error 62";

// Every line a file yields until the line reader fails; the failure shows as "error N".
std::vector<std::string> lines_of(const std::string& bytes, bool character_device = false) {
  sim::SimHost host;
  host.add_file(kPath, bytes);
  host.files[kPath].character_device = character_device;
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels{host, store, explanation};
  channels.open("T.TXT", 1, runtime::Direction::reading);
  std::vector<std::string> lines;
  try {
    for (int i = 0; i < 10; ++i) lines.push_back(text_file::read_line(channels, 1, store));
  } catch (const failure::Raised& raised) {
    lines.push_back("error " + std::to_string(raised.error));
  }
  return lines;
}

struct LineCase {
  const char* file;
  std::vector<std::string> lines;  // in tokens
};

class LineReader : public testing::TestWithParam<LineCase> {};

TEST_P(LineReader, SplitsTheFileIntoLinesAsTheRulesSay) {
  const LineCase& c = GetParam();
  std::vector<std::string> expected;
  for (const std::string& line : c.lines) {
    // The error mark is no token and is compared as it stands.
    expected.push_back(line == kError62 ? line : bytes_of_tokens(line));
  }
  EXPECT_EQ(lines_of(bytes_of_tokens(c.file)), expected) << "file: " << c.file;
}

// A CR ends a line and takes a following LF with it. An LF elsewhere is part of the line and makes
// a CR right after it part of the line too: x LF CR CR y keeps the first CR, and the second one
// ends the line. A NUL is dropped but still separates the two, so in x LF NUL CR the CR ends the
// line. A NUL after the last line end is enough to begin one more line, which comes out empty
// before error 62.
INSTANTIATE_TEST_SUITE_P(LineEnds, LineReader,
                         testing::Values(LineCase{"xy CR LF z CR LF", {"xy", "z", kError62}},
                                         LineCase{"x LF y LF", {"x LF y LF", kError62}},
                                         LineCase{"x CR y CR", {"x", "y", kError62}},
                                         LineCase{"x CR LF y", {"x", "y", kError62}},
                                         LineCase{"x CR LF ^Z y CR LF", {"x", kError62}},
                                         LineCase{"x ^Z y CR LF", {"x", kError62}},
                                         LineCase{"CR LF", {"", kError62}},
                                         LineCase{"x CR CR LF y CR LF", {"x", "", "y", kError62}},
                                         LineCase{"x LF CR y CR LF", {"x LF CR y", kError62}},
                                         LineCase{"x LF CR CR y CR LF", {"x LF CR", "y", kError62}},
                                         LineCase{"x LF LF CR y CR LF", {"x LF LF CR y", kError62}},
                                         LineCase{"x LF NUL CR y CR LF", {"x LF", "y", kError62}},
                                         LineCase{"x NUL y CR LF", {"xy", kError62}},
                                         LineCase{"x CR LF NUL", {"x", "", kError62}},
                                         LineCase{"", {kError62}}),
                         support::RowName<&LineCase::file>{});

TEST(LineReaderLong, LinesOfHundredsAndThousandsOfBytesAreReadWhole) {
  const std::string short_line(300, 'a');
  const std::string long_line(5000, 'b');
  // The second line starts at byte 302 and runs over the ends of ten 512-byte blocks, so it has to
  // be put together from many reads.
  EXPECT_EQ(lines_of(short_line + "\r\n" + long_line + "\r\n"),
            (std::vector<std::string>{short_line, long_line, kError62}));
}

// The reader looks at ordinary bytes several at a time: a CR, NUL or Ctrl-Z ends the run at
// whatever place it has among them, and no other byte (control bytes, DEL, bytes above 0x7F
// included) does.
TEST(LineReaderRuns, AnEndingByteIsFoundAtEveryPlaceAndNoOtherByteEndsARun) {
  for (const char filler : {'a', '\x01', '\x1F', ' ', '\x7F', '\x80', '\xFF'}) {
    for (std::size_t place = 0; place <= 19; ++place) {
      const std::string before(place, filler);
      EXPECT_EQ(lines_of(before + "\r\nz\r\n"), (std::vector<std::string>{before, "z", kError62}))
          << "CR after " << place << " bytes " << static_cast<int>(filler);
      EXPECT_EQ(lines_of(before + std::string(1, '\0') + "y\r\n"),
                (std::vector<std::string>{before + "y", kError62}))
          << "NUL after " << place << " bytes " << static_cast<int>(filler);
      const std::vector<std::string> at_ctrl_z = place == 0
                                                     ? std::vector<std::string>{kError62}
                                                     : std::vector<std::string>{before, kError62};
      EXPECT_EQ(lines_of(before + "\x1Ay\r\n"), at_ctrl_z)
          << "Ctrl-Z after " << place << " bytes " << static_cast<int>(filler);
    }
  }
}

TEST(LineReaderDevice, OnACharacterDeviceOpenedByNameCtrlZIsAnOrdinaryByte) {
  // The literals are split because "b" is a hex digit and would be taken into the escape before
  // it. In a disk file the same bytes would end at the Ctrl-Z, giving "a" and then error 62.
  EXPECT_EQ(lines_of("a\x1A"
                     "b\r\nc\r",
                     true),
            (std::vector<std::string>{"a\x1A"
                                      "b",
                                      "c", kError62}));
}

// A file on the simulated host, opened by name as one channel. Written, it goes into the file
// itself (the host offers no replacement), so that the test sees every hand-over.
class TextFileChannel : public ::testing::Test, protected support::SimChannels {
 protected:
  void open_for_reading(const std::string& bytes) {
    host.add_file(kPath, bytes);
    channels.open("T.TXT", kReading, runtime::Direction::reading);
  }

  void open_for_writing(const std::string& bytes, bool character_device = false) {
    // Has to be set before the channel is opened, as the opening is where the host would otherwise
    // provide a replacement.
    host.guarded = false;
    host.add_file(kPath, bytes);
    host.files[kPath].character_device = character_device;
    channels.open("T.TXT", kWriting, runtime::Direction::writing);
  }

  // Sizes in the order of the requests. A size of 0 is the request that cuts the file, so it shows
  // up here as well.
  std::vector<std::size_t> write_sizes() const {
    std::vector<std::size_t> sizes;
    for (const sim::Request& r : host.requests_of(Op::write)) sizes.push_back(r.size);
    return sizes;
  }

  static constexpr int kReading = 1;
  static constexpr int kWriting = 3;
};

// These add nothing to the fixture; they give the tests below a suite name for the part they
// check.
class ByteReaderRequests : public TextFileChannel {};
class LineWriterRequests : public TextFileChannel {};
class LineWriter : public TextFileChannel {};

TEST_F(ByteReaderRequests, GivingBackABytePastABlockEndAsksForNothingMore) {
  // The 511 bytes and the CR fill block 1 exactly. To see whether an LF follows, the reader must
  // fetch block 2, where it finds "y" and gives it back. The next line then starts with that byte,
  // without a third read.
  open_for_reading(std::string(511, 'x') + "\r" + "y\r\n");
  EXPECT_EQ(text_file::read_line(channels, kReading, store), std::string(511, 'x'));
  EXPECT_EQ(text_file::read_line(channels, kReading, store), "y");
  EXPECT_EQ(host.requests_of(Op::read).size(), 2u);  // the byte after the CR is in block 2
}

class LineReaderRoom : public TextFileChannel {};

// A line read into the room of the one before holds none of its bytes, longer or shorter, and
// is charged to the store at its own size.
TEST_F(LineReaderRoom, ALineReadIntoTheRoomOfAnotherHoldsOnlyItsOwnBytes) {
  open_for_reading("short\r\n" + std::string(300, 'L') + "\r\nxy\r\n\r\n");
  std::string line = text_file::read_line(channels, kReading, store);
  EXPECT_EQ(line, "short");
  line = text_file::read_line(channels, kReading, store, std::move(line));
  EXPECT_EQ(line, std::string(300, 'L'));
  const std::size_t used_before = store.used();
  line = text_file::read_line(channels, kReading, store, std::move(line));
  EXPECT_EQ(line, "xy");
  EXPECT_EQ(store.used() - used_before, 4u);  // 2 bytes + 2, rounded to an even count
  line = text_file::read_line(channels, kReading, store, std::move(line));
  EXPECT_EQ(line, "");
}

TEST_F(LineWriterRequests, CutsTheFileThenHandsOverFullBlocksAndTheRestAtClose) {
  open_for_writing(std::string(5000, 'o'));
  // 6 lines of 98 bytes + CR LF = 600 bytes; the old contents stay until the first hand-over.
  for (int i = 0; i < 5; ++i) text_file::write_line(channels, kWriting, std::string(98, 'a' + i));
  EXPECT_TRUE(host.bytes_of(kPath) == std::string(5000, 'o'));
  EXPECT_TRUE(write_sizes().empty());
  text_file::write_line(channels, kWriting, std::string(98, 'f'));
  EXPECT_EQ(host.bytes_of(kPath).size(), 512u);
  channels.close(kWriting);
  // The cut has to come first: without it the 600 new bytes would be followed by 4,400 old ones.
  // The sixth line fills the block, which goes out with 512 bytes, and closing hands over the
  // remaining 88.
  EXPECT_EQ(write_sizes(), (std::vector<std::size_t>{0, 512, 88}));
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += std::string(98, 'a' + i) + "\r\n";
  EXPECT_EQ(host.bytes_of(kPath), expected);
}

TEST_F(LineWriterRequests, AChannelClosedWithoutALineLeavesAnEmptyFile) {
  open_for_writing("old\r\n");
  // No block was filled, so closing has to ask for the cut itself; otherwise the old line would
  // remain.
  channels.close(kWriting);
  EXPECT_EQ(host.bytes_of(kPath), "");
  EXPECT_EQ(write_sizes(), std::vector<std::size_t>{0});
}

TEST_F(LineWriter, WritesEveryByteValueUnchangedAndNeverWrapsADiskLine) {
  open_for_writing("");
  std::string every_byte;
  // The values include NUL, LF, CR and Ctrl-Z, which a reader treats specially but the writer must
  // pass on as they are.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string wide(1000, 'w');
  text_file::write_line(channels, kWriting, every_byte);
  text_file::write_line(channels, kWriting, "");
  text_file::write_line(channels, kWriting, wide);
  channels.close(kWriting);
  // The first CR LF ends the line of 256 bytes and the second is the whole of the empty line.
  EXPECT_EQ(host.bytes_of(kPath), every_byte + "\r\n\r\n" + wide + "\r\n");
}

TEST_F(LineWriter, ACharacterDeviceDropsCtrlZAndGetsEachLineAtItsEnd) {
  open_for_writing("", true);
  text_file::write_line(channels, kWriting,
                        "a\x1A"
                        "b");
  // Checked before the channel is closed, since a device must have its line as soon as it is
  // written.
  EXPECT_EQ(host.files[kPath].written, "ab\r\n");
  // One byte to a request, and no request of size 0, so a device is not cut as a disk file is.
  for (std::size_t size : write_sizes()) EXPECT_EQ(size, 1u);
  channels.close(kWriting);
}

}  // namespace
