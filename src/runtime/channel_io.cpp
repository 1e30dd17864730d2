#include "runtime/channel_io.h"

#include "host/ascii.h"

namespace runtime {
namespace {

using host::kCr;
using host::kCtrlZ;
using host::kLf;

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
