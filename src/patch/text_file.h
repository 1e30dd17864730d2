#pragma once
// Text files as bytes and lines: the byte reader (blocks of 512, Ctrl-Z as the end of a disk
// file, one byte of give-back), the line reader and the line writer.

#include <string>
#include <string_view>

#include "runtime/channels.h"
#include "runtime/text_store.h"

namespace text_file {

// Hands out the bytes of a reading channel one at a time.
class ByteReader {
 public:
  static constexpr int kEnd = -1;

  ByteReader(runtime::Channels& channels, int number)
      : channels_(channels), channel_(channels.get(number)) {}

  // The next byte (0 to 255), or kEnd at the end of the file.
  int next();
  // Hands the byte just handed out again at the next call of next().
  void give_back() { --channel_.position; }
  // A named device (the keyboard, a serial port): its lines end at the CR, nothing after it
  // is read.
  bool on_named_device() const { return channel_.is_device(); }

 private:
  runtime::Channels& channels_;
  runtime::Channel& channel_;
};

// Reads one line of a reading channel, without its line end. Raises 62 "Input past end of
// file" when no byte is left, 14 "Out of string space" when the line cannot be held.
//
//   x CR LF  -> "x"      x CR y   -> "x", then "y"      x LF y LF -> "x\ny\n" (LF ends nothing)
std::string read_line(runtime::Channels& channels, int number, runtime::TextStore& store);

// Appends the value and a line end to a writing channel.
void write_line(runtime::Channels& channels, int number, std::string_view value);

}  // namespace text_file
