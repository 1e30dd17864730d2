#include "patch/text_file.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/failure.h"
#include "support/row_name.h"
#include "support/sim_host.h"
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
  runtime::Channels channels{host, store};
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
    expected.push_back(line == kError62 ? line : bytes_of_tokens(line));
  }
  EXPECT_EQ(lines_of(bytes_of_tokens(c.file)), expected) << "file: " << c.file;
}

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
  EXPECT_EQ(lines_of(short_line + "\r\n" + long_line + "\r\n"),
            (std::vector<std::string>{short_line, long_line, kError62}));
}

TEST(LineReaderDevice, OnACharacterDeviceOpenedByNameCtrlZIsAnOrdinaryByte) {
  EXPECT_EQ(lines_of("a\x1A"
                     "b\r\nc\r",
                     true),
            (std::vector<std::string>{"a\x1A"
                                      "b",
                                      "c", kError62}));
}

TEST(ByteReaderRequests, GivingBackABytePastABlockEndAsksForNothingMore) {
  sim::SimHost host;
  host.add_file(kPath, std::string(511, 'x') + "\r" + "y\r\n");
  runtime::TextStore store;
  runtime::Channels channels{host, store};
  channels.open("T.TXT", 1, runtime::Direction::reading);
  EXPECT_EQ(text_file::read_line(channels, 1, store), std::string(511, 'x'));
  EXPECT_EQ(text_file::read_line(channels, 1, store), "y");
  EXPECT_EQ(host.requests_of(Op::read).size(), 2u);  // the byte after the CR is in block 2
}

TEST(LineWriterRequests, CutsTheFileThenHandsOverFullBlocksAndTheRestAtClose) {
  sim::SimHost host;
  host.guarded = false;
  host.add_file(kPath, std::string(5000, 'o'));
  runtime::TextStore store;
  runtime::Channels channels{host, store};
  channels.open("T.TXT", 3, runtime::Direction::writing);
  // 6 lines of 98 bytes + CR LF = 600 bytes; the old contents stay until the first hand-over.
  for (int i = 0; i < 5; ++i) text_file::write_line(channels, 3, std::string(98, 'a' + i));
  EXPECT_TRUE(host.bytes_of(kPath) == std::string(5000, 'o'));
  EXPECT_TRUE(host.requests_of(Op::write).empty());
  text_file::write_line(channels, 3, std::string(98, 'f'));
  EXPECT_EQ(host.bytes_of(kPath).size(), 512u);
  channels.close(3);
  std::vector<std::size_t> written;
  for (const sim::Request& r : host.requests_of(Op::write)) written.push_back(r.size);
  EXPECT_EQ(written, (std::vector<std::size_t>{0, 512, 88}));
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += std::string(98, 'a' + i) + "\r\n";
  EXPECT_EQ(host.bytes_of(kPath), expected);
}

TEST(LineWriterRequests, AChannelClosedWithoutALineLeavesAnEmptyFile) {
  sim::SimHost host;
  host.guarded = false;
  host.add_file(kPath, "old\r\n");
  runtime::TextStore store;
  runtime::Channels channels{host, store};
  channels.open("T.TXT", 3, runtime::Direction::writing);
  channels.close(3);
  EXPECT_EQ(host.bytes_of(kPath), "");
  EXPECT_EQ(host.requests_of(Op::write).size(), 1u);
}

TEST(LineWriter, WritesEveryByteValueUnchangedAndNeverWrapsADiskLine) {
  sim::SimHost host;
  host.guarded = false;
  host.add_file(kPath, "");
  runtime::TextStore store;
  runtime::Channels channels{host, store};
  channels.open("T.TXT", 3, runtime::Direction::writing);
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string wide(1000, 'w');
  text_file::write_line(channels, 3, every_byte);
  text_file::write_line(channels, 3, "");
  text_file::write_line(channels, 3, wide);
  channels.close(3);
  EXPECT_EQ(host.bytes_of(kPath), every_byte + "\r\n\r\n" + wide + "\r\n");
}

TEST(LineWriter, ACharacterDeviceDropsCtrlZAndGetsEachLineAtItsEnd) {
  sim::SimHost host;
  host.add_file(kPath, "");
  host.files[kPath].character_device = true;
  runtime::TextStore store;
  runtime::Channels channels{host, store};
  channels.open("T.TXT", 3, runtime::Direction::writing);
  text_file::write_line(channels, 3,
                        "a\x1A"
                        "b");
  EXPECT_EQ(host.files[kPath].written, "ab\r\n");
  for (const sim::Request& r : host.requests_of(Op::write)) EXPECT_EQ(r.size, 1u);
  channels.close(3);
}

}  // namespace
