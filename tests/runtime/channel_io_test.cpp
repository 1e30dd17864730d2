/*
 * Checks how a byte reader and a byte writer deal with an open channel: how much is asked of the
 * host per read, what ends the input, and when a value has to start a new line. A test first opens
 * a channel on a simulated host, then builds the reader or writer over that channel number.
 * Results are judged by the bytes handed out, by the requests the host recorded, or by the bytes
 * found in the device after the channel is closed.
 */
#include "runtime/channel_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

using runtime::ByteReader;
using runtime::ByteWriter;
using runtime::Direction;
using sim::Op;

constexpr const char* kPath = "C:\\WORK\\T.TXT";

// A file of `bytes` open for reading as channel 1.
class ByteReaderRequests : public ::testing::Test, protected support::SimChannels {
 protected:
  void open(const std::string& bytes) {
    host.add_file(kPath, bytes);
    channels.open("T.TXT", 1, Direction::reading);
  }

  // Reads to the end; returns how many bytes were handed out.
  int count_to_the_end(ByteReader& reader) {
    int bytes = 0;
    while (reader.next() != ByteReader::kEnd) ++bytes;
    return bytes;
  }
};

TEST_F(ByteReaderRequests, ReadsInBlocksOf512AndStopsAtAnEmptyDelivery) {
  open(std::string(1300, 'x'));
  ByteReader reader{channels, 1};
  EXPECT_EQ(count_to_the_end(reader), 1300);
  EXPECT_EQ(reader.next(), ByteReader::kEnd);  // not asked again
  std::vector<std::size_t> asked;
  for (const sim::Request& r : host.requests_of(Op::read)) asked.push_back(r.size);
  // 1300 bytes arrive as 512 + 512 + 276. The short third delivery does not end the input; the
  // fourth, which brings nothing, does, and the extra next() above adds no fifth request.
  EXPECT_EQ(asked, (std::vector<std::size_t>{512, 512, 512, 512}));
}

TEST_F(ByteReaderRequests, CtrlZEndsTheFileWithoutAFurtherRequest) {
  // The Ctrl-Z at offset 100 lies inside the first 512-byte block, so the rest of that block is
  // dropped and no second one is asked for.
  open(std::string(100, 'x') + "\x1A" + std::string(1000, 'y'));
  ByteReader reader{channels, 1};
  EXPECT_EQ(count_to_the_end(reader), 100);
  EXPECT_EQ(reader.next(), ByteReader::kEnd);
  EXPECT_EQ(host.requests_of(Op::read).size(), 1u);
}

TEST_F(ByteReaderRequests, AByteGivenBackIsHandedOutAgainAndEveryByteValueComesOutUnsigned) {
  // The literal is split because an 'a' directly after \x80 would be read as another hex digit of
  // the escape.
  open(
      "\xFF\x80"
      "a");
  ByteReader reader{channels, 1};
  EXPECT_EQ(reader.next(), 0xFF);
  reader.give_back();
  EXPECT_EQ(reader.next(), 0xFF);
  EXPECT_EQ(reader.next(), 0x80);
  EXPECT_EQ(reader.next(), 'a');
  EXPECT_EQ(reader.next(), ByteReader::kEnd);
}

// The line width of a printer (80 columns): a value that does not fit in the rest of a begun
// line must begin a new one.
class ByteWriterWidth : public ::testing::Test, protected support::SimChannels {};

TEST_F(ByteWriterWidth, AValueThatDoesNotFitTheRestOfABegunLineNeedsANewOne) {
  channels.open("LPT1:", 3, Direction::writing);
  ByteWriter writer{channels, 3};
  EXPECT_FALSE(writer.needs_new_line_for(300)) << "a line not yet begun takes any value";
  for (int i = 0; i < 70; ++i) writer.put('x');
  // 70 of 80 columns are taken, so 10 more bytes fill the line exactly and 11 do not fit.
  EXPECT_FALSE(writer.needs_new_line_for(10));
  EXPECT_TRUE(writer.needs_new_line_for(11));
  writer.put_line_end();
  EXPECT_FALSE(writer.needs_new_line_for(80));
  writer.put('x');
  EXPECT_TRUE(writer.needs_new_line_for(256)) << "256 bytes or more never share a line";
  channels.close(3);
  EXPECT_EQ(host.files["LPT1:"].written, std::string(70, 'x') + "\r\nx");
}

TEST_F(ByteWriterWidth, AChannelWithoutALineWidthNeverNeedsANewLine) {
  channels.open("LPT1:BIN", 3, Direction::writing);
  ByteWriter writer{channels, 3};
  for (int i = 0; i < 200; ++i) writer.put('x');
  EXPECT_FALSE(writer.needs_new_line_for(1000));
  channels.close(3);
}

}  // namespace
