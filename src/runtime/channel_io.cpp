#include "runtime/channel_io.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "rules/ascii.h"

namespace runtime {
namespace {

using rules::kCr;
using rules::kCtrlZ;
using rules::kLf;

// A CR, a NUL or (where Ctrl-Z ends the file) a Ctrl-Z ends a run of ordinary bytes.
bool ends_run(char byte, bool ctrl_z_ends) {
  return byte == kCr || byte == rules::kNul || (byte == kCtrlZ && ctrl_z_ends);
}

// Where the first byte below 0x20 of an 8-byte word is, given the mask that run_end makes of
// such bytes. Every byte that ends a run is one, and a line holds few others.
std::size_t first_flagged(std::uint64_t mask, const char* word) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    std::size_t at = 0;
    while (static_cast<unsigned char>(word[at]) >= 0x20) ++at;
    return at;
  }
}

// The place of the first byte that ends a run of ordinary bytes in [from, count), else count.
// The bytes are looked at a word at a time, those below 0x20 one by one.
std::size_t run_end(const char* block, std::size_t from, std::size_t count, bool ctrl_z_ends) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t at = from;
  while (count - at >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, block + at, sizeof word);
    // The lowest flagged byte is the first below 0x20 (bytes above it may be flagged wrongly).
    const std::uint64_t below_0x20 = (word - kOnes * 0x20) & ~word & kHighBits;
    if (below_0x20 == 0) {
      at += sizeof word;
      continue;
    }
    at += first_flagged(below_0x20, block + at);
    if (ends_run(block[at], ctrl_z_ends)) return at;
    ++at;
  }
  while (at < count && !ends_run(block[at], ctrl_z_ends)) ++at;
  return at;
}

}  // namespace

// The block is used up (or the file ended): the next byte comes from the next block.
int ByteReader::next_from_new_block() {
  Channel& c = channel_;
  if (c.end_of_file_) return kEnd;
  if (!channels_.fill(c)) {
    c.end_of_file_ = true;
    return kEnd;
  }
  return next();
}

// A Ctrl-Z ends a disk file; it stays unread.
int ByteReader::end_at_ctrl_z() {
  channel_.end_of_file_ = true;
  return kEnd;
}

void ByteReader::take_lf_after_cr() {
  const int after = next();
  if (after != kEnd && after != kLf) give_back();
}

std::string_view ByteReader::ordinary_run() {
  Channel& c = channel_;
  if (c.end_of_file_) return {};
  const char* const block = c.block_.data();
  const std::size_t end = run_end(block, c.position_, c.count_, !c.byte_at_a_time());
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
  // put() counted the LF as a column, so the column is set back.
  channel_.column_ = 0;
}

bool ByteWriter::needs_new_line_for(std::size_t length) const {
  const Channel& c = channel_;
  if (c.transfer_.width == kNoWidth || c.column_ == 0) return false;
  const std::size_t width = static_cast<std::size_t>(c.transfer_.width);
  const std::size_t column = static_cast<std::size_t>(c.column_);
  // At width 80 and column 75, 5 bytes fit and 6 do not; testing column > width first keeps the
  // unsigned subtraction from wrapping.
  return length >= 256 || column > width || length > width - column;
}

void ByteWriter::finish_line() {
  if (channel_.byte_at_a_time()) channels_.hand_over(channel_);
}

}  // namespace runtime
