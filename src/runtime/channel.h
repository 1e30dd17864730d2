#pragma once
// One open channel: a numbered file or device with its block of bytes.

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

struct Channel {
  static constexpr std::size_t kBlockSize = 512;
  static constexpr int kNoWidth = 255;

  int number = 0;
  Direction direction = Direction::reading;
  Device device = Device::none;
  host::Handle handle = -1;
  // A guarded rewrite: the bytes go to this replacement, which takes the file's place at close.
  std::optional<host::Handle> replacement;
  bool character_device = false;
  bool pending_cut = false;
  bool end_of_file = false;
  std::array<char, kBlockSize> block{};
  std::size_t block_size = kBlockSize;
  std::size_t count = 0;     // bytes in the block
  std::size_t position = 0;  // the next byte to hand out (reading)
  int width = kNoWidth;
  int column = 0;
  bool cr_only_line_end = false;
  bool binary = false;
  bool drop_ff = false;  // the console drops 0xFF bytes
  std::string full_path;
  std::size_t store_bytes = 0;
  std::size_t port_buffers = 0;  // a serial port's receive and transmit buffers

  bool is_device() const { return device != Device::none; }
  bool byte_at_a_time() const { return character_device || is_device(); }
};

}  // namespace runtime
