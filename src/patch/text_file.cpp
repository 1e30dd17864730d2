#include "patch/text_file.h"

#include "runtime/failure.h"
#include "runtime/messages.h"

namespace text_file {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kNul = '\0';
constexpr char kCtrlZ = '\x1A';

}  // namespace

int ByteReader::next() {
  runtime::Channel& c = channel_;
  if (c.end_of_file) return kEnd;
  if (c.position == c.count && !channels_.fill(c)) {
    c.end_of_file = true;
    return kEnd;
  }
  const char byte = c.block[c.position++];
  if (byte == kCtrlZ && !c.byte_at_a_time()) {
    --c.position;
    c.end_of_file = true;
    return kEnd;
  }
  return static_cast<unsigned char>(byte);
}

std::string read_line(runtime::Channels& channels, int number, runtime::TextStore& store) {
  ByteReader reader{channels, number};
  int byte = reader.next();
  if (byte == ByteReader::kEnd) failure::raise(messages::kInputPastEnd);
  runtime::TextGathering line{store};
  bool after_lf = false;  // one CR directly after an LF stays in the line
  for (; byte != ByteReader::kEnd; byte = reader.next()) {
    const char c = static_cast<char>(byte);
    if (c == kCr && !after_lf) {
      if (reader.on_named_device()) break;
      const int after = reader.next();
      if (after != ByteReader::kEnd && after != kLf) reader.give_back();
      break;
    }
    if (c == kNul) {
      line.drop();
      after_lf = false;
      continue;
    }
    line.keep(c);
    after_lf = c == kLf;
  }
  return line.finish();
}

namespace {

void put_byte(runtime::Channels& channels, runtime::Channel& channel, char byte) {
  if (channel.character_device && byte == kCtrlZ) return;
  if (channel.drop_ff && byte == '\xFF') return;
  if (channel.count == channel.block_size) channels.hand_over(channel);
  channel.block[channel.count++] = byte;
  channel.column = byte == kCr ? 0 : channel.column + 1;
}

void put_line_end(runtime::Channels& channels, runtime::Channel& channel) {
  put_byte(channels, channel, kCr);
  if (!channel.cr_only_line_end) put_byte(channels, channel, kLf);
  channel.column = 0;
}

// A channel with a line width gets a line end before a value that does not fit.
bool needs_line_end_first(const runtime::Channel& channel, std::size_t length) {
  if (channel.width == runtime::Channel::kNoWidth || channel.column == 0) return false;
  const std::size_t width = static_cast<std::size_t>(channel.width);
  const std::size_t column = static_cast<std::size_t>(channel.column);
  return length >= 256 || column > width || length > width - column;
}

}  // namespace

void write_line(runtime::Channels& channels, int number, std::string_view value) {
  runtime::Channel& channel = channels.get(number);
  if (needs_line_end_first(channel, value.size())) put_line_end(channels, channel);
  for (char byte : value) put_byte(channels, channel, byte);
  put_line_end(channels, channel);
  if (channel.byte_at_a_time()) channels.hand_over(channel);
}

}  // namespace text_file
