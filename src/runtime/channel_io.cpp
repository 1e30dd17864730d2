#include "runtime/channel_io.h"

#include <cstdint>
#include <cstring>

#include "rules/ascii.h"

namespace runtime {
namespace {

using rules::kCr;
using rules::kCtrlZ;
using rules::kLf;

// The bytes at the start of `bytes`, a multiple of 8, in which no byte is below 0x20: none of
// them is a CR, a NUL or a Ctrl-Z. A line's ordinary bytes are looked at a word at a time.
std::size_t words_without_control_bytes(const char* bytes, std::size_t count) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t at = 0;
  for (; count - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, sizeof word);
    // Nonzero exactly when some byte of the word is below 0x20.
    if (((word - kOnes * 0x20) & ~word & kHighBits) != 0) break;
  }
  return at;
}

}  // namespace

int ByteReader::next() {
  Channel& c = channel_;
  if (c.end_of_file_) return kEnd;
  if (c.position_ == c.count_ && !channels_.fill(c)) {
    c.end_of_file_ = true;
    return kEnd;
  }
  const char byte = c.block_[c.position_++];
  if (byte == kCtrlZ && !c.byte_at_a_time()) {
    --c.position_;
    c.end_of_file_ = true;
    return kEnd;
  }
  return static_cast<unsigned char>(byte);
}

void ByteReader::take_lf_after_cr() {
  const int after = next();
  if (after != kEnd && after != kLf) give_back();
}

std::string_view ByteReader::ordinary_run() {
  Channel& c = channel_;
  if (c.end_of_file_) return {};
  const char* const block = c.block_.data();
  const bool ctrl_z_ends = !c.byte_at_a_time();
  std::size_t end =
      c.position_ + words_without_control_bytes(block + c.position_, c.count_ - c.position_);
  for (; end < c.count_; ++end) {
    const char byte = block[end];
    if (byte == kCr || byte == rules::kNul || (byte == kCtrlZ && ctrl_z_ends)) break;
  }
  const std::string_view run{block + c.position_, end - c.position_};
  c.position_ = end;
  return run;
}

void ByteWriter::put_all(std::string_view bytes) {
  Channel& c = channel_;
  if (c.character_device_ || c.transfer_.drop_ff) {
    for (char byte : bytes) put(byte);
    return;
  }
  while (!bytes.empty()) {
    if (c.count_ == c.transfer_.block_size) channels_.hand_over(c);
    const std::size_t room = c.transfer_.block_size - c.count_;
    const std::string_view part = bytes.substr(0, room);
    part.copy(c.block_.data() + c.count_, part.size());
    c.count_ += part.size();
    if (c.transfer_.width != kNoWidth) {  // only a line width looks at the column
      const std::size_t last_cr = part.rfind(kCr);
      c.column_ = last_cr == std::string_view::npos ? c.column_ + static_cast<int>(part.size())
                                                    : static_cast<int>(part.size() - last_cr - 1);
    }
    bytes.remove_prefix(part.size());
  }
}

void ByteWriter::put(char byte) {
  Channel& c = channel_;
  if (c.character_device_ && byte == kCtrlZ) return;
  if (c.transfer_.drop_ff && byte == '\xFF') return;
  if (c.count_ == c.transfer_.block_size) channels_.hand_over(c);
  c.block_[c.count_++] = byte;
  c.column_ = byte == kCr ? 0 : c.column_ + 1;
}

void ByteWriter::put_line_end() {
  put(kCr);
  if (!channel_.transfer_.cr_only_line_end) put(kLf);
  channel_.column_ = 0;
}

bool ByteWriter::needs_new_line_for(std::size_t length) const {
  const Channel& c = channel_;
  if (c.transfer_.width == kNoWidth || c.column_ == 0) return false;
  const std::size_t width = static_cast<std::size_t>(c.transfer_.width);
  const std::size_t column = static_cast<std::size_t>(c.column_);
  return length >= 256 || column > width || length > width - column;
}

void ByteWriter::finish_line() {
  if (channel_.byte_at_a_time()) channels_.hand_over(channel_);
}

}  // namespace runtime
