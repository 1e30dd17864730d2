#pragma once
// A channel's bytes one at a time. The byte reader fetches blocks as they are needed, takes
// Ctrl-Z as the end of a disk file and gives one byte back; the byte writer applies the
// device's byte rules, hands the block over when it is full and keeps the column for the
// channel's line width.

#include <cstddef>
#include <string_view>

#include "rules/ascii.h"
#include "runtime/channel.h"
#include "runtime/channels.h"

namespace runtime {

// Hands out the bytes of a reading channel one at a time.
class ByteReader {
 public:
  static constexpr int kEnd = -1;

  ByteReader(Channels& channels, int number)
      : channels_(channels), channel_(channels.open_channel(number)) {}

  // The next byte (0 to 255), or kEnd at the end of the file. Inline: a line takes a few.
  int next() {
    Channel& c = channel_;
    if (c.end_of_file_ || c.position_ == c.count_) return next_from_new_block();
    const char byte = c.block_[c.position_];
    if (byte == rules::kCtrlZ && !c.byte_at_a_time()) return end_at_ctrl_z();
    ++c.position_;
    return static_cast<unsigned char>(byte);
  }
  // The bytes that follow in the block up to the next CR, NUL or (on a disk file) Ctrl-Z, all
  // at once; empty when the next byte is one of those or the block is used up. Reading a line
  // takes ordinary bytes in runs instead of one call each.
  std::string_view ordinary_run();
  // Hands the byte just handed out again at the next call of next().
  void give_back() { --channel_.position_; }
  // After a CR that ended a line: an LF right after it belongs to that line end and is taken
  // too; any other byte is left for the next read.
  void take_lf_after_cr();
  // A named device (the keyboard, a serial port): its lines end at the CR, nothing after it
  // is read.
  bool on_named_device() const { return channel_.is_device(); }

 private:
  int next_from_new_block();
  int end_at_ctrl_z();

  Channels& channels_;
  Channel& channel_;
};

// Puts bytes into the block of a writing channel.
class ByteWriter {
 public:
  ByteWriter(Channels& channels, int number)
      : channels_(channels), channel_(channels.open_channel(number)) {}

  // Puts one byte; a character device drops Ctrl-Z and the console drops 0xFF. A full block is
  // handed over first.
  void put(char byte);
  // Puts the bytes as put() would, a block at a time where no byte rule applies.
  void put_all(std::string_view bytes);
  // CR, then LF unless the device ends its lines with CR alone.
  void put_line_end();
  // Whether a value of `length` bytes must begin a new line: the channel has a line width, its
  // line is begun, and the value does not fit in the rest of it (or is 256 bytes or longer).
  bool needs_new_line_for(std::size_t length) const;
  // A line is complete: a channel written a byte at a time hands it over at once.
  void finish_line();

 private:
  Channels& channels_;
  Channel& channel_;
};

}  // namespace runtime
