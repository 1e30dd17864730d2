#pragma once
// One open channel: a numbered file or device with its block of bytes. Only the channel
// facility (Channels) and the byte I/O (ByteReader, ByteWriter) change a channel; the rest may
// only look at it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"

namespace runtime {

enum class Direction : std::uint8_t { reading, writing };

// The devices of the device table; `none` is a disk-type channel (anything opened by name).
enum class Device : std::uint8_t {
  none,
  keyboard,
  screen,
  console,
  com1,
  com2,
  lpt1,
  lpt2,
  lpt3,
  pipe
};

inline constexpr std::size_t kBlockSize = 512;
inline constexpr int kNoWidth = 255;  // a channel whose lines are never broken

// How a channel's bytes travel, settled at its opening: by the device for a named device, by
// the file's handle otherwise.
struct Transfer {
  host::Handle handle = -1;
  std::size_t block_size = kBlockSize;
  int width = kNoWidth;
  bool cr_only_line_end = false;
  bool binary = false;
  bool drop_ff = false;          // the console drops 0xFF bytes
  std::size_t port_buffers = 0;  // a serial port's receive and transmit buffers
};

class Channel {
 public:
  Channel(int number, Direction direction, Device device)
      : number_(number), direction_(direction), device_(device) {}

  int number() const { return number_; }
  Direction direction() const { return direction_; }
  Device device() const { return device_; }
  const Transfer& transfer() const { return transfer_; }
  const std::string& full_path() const { return full_path_; }
  bool character_device() const { return character_device_; }
  bool pending_cut() const { return pending_cut_; }

  bool is_device() const { return device_ != Device::none; }
  bool byte_at_a_time() const { return character_device_ || is_device(); }

 private:
  friend class Channels;
  friend class ByteReader;
  friend class ByteWriter;

  int number_;
  Direction direction_;
  Device device_;
  Transfer transfer_;
  // The replacement of the file: the bytes go to it, and it takes the file's place at close.
  std::optional<host::Handle> replacement_;
  bool character_device_ = false;
  bool pending_cut_ = false;
  bool end_of_file_ = false;
  std::array<char, kBlockSize> block_{};
  std::size_t count_ = 0;     // bytes in the block
  std::size_t position_ = 0;  // the next byte to hand out (reading)
  int column_ = 0;            // kept exact only where the channel has a line width, which reads it
  std::string full_path_;
  std::size_t store_bytes_ = 0;
};

}  // namespace runtime
