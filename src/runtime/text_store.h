#pragma once
// The text store: the one region that holds every text value of the run and the block of every
// open channel. It keeps the accounting only; the bytes themselves live in std::string values.
//
// A non-empty text value of n bytes occupies n + 2 bytes, rounded up to an even count; an
// empty one occupies nothing. A value of 32,767 bytes or more is never held.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace runtime {

class TextStore {
 public:
  static constexpr std::size_t kCapacity = 60858;
  static constexpr std::size_t kLongestText = 32766;

  explicit TextStore(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  static constexpr std::size_t footprint(std::size_t length) {
    return length == 0 ? 0 : (length + 3) & ~std::size_t{1};
  }

  // True when a text value of `length` bytes could be held now.
  bool fits_text(std::size_t length) const {
    return length <= kLongestText && footprint(length) <= free();
  }
  // Charges a text value; raises 14 "Out of string space" when it finds no room.
  void charge_text(std::size_t length);
  void release_text(std::size_t length) { used_ -= footprint(length); }

  // Charges a channel block; raises 7 "Out of memory" when it finds no room.
  void charge_block(std::size_t bytes);
  void release_block(std::size_t bytes) { used_ -= bytes; }

  std::size_t free() const { return capacity_ - used_; }
  std::size_t used() const { return used_; }

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// A text value being gathered by a read. Every byte the read takes in counts against the
// store while it gathers, the bytes it drops too (a read keeps them until the value is
// complete), so a source that never ends a value (say, endless NUL bytes) meets 14 "Out of
// string space" instead of reading forever. The finished value is charged at its own size.
class TextGathering {
 public:
  explicit TextGathering(TextStore& store) : store_(store) {}
  // Gathers into the room of `room`, whose bytes are dropped: a reader of many values hands
  // the one it is done with back, and the next is gathered without asking for memory anew.
  TextGathering(TextStore& store, std::string room) : store_(store), value_(std::move(room)) {
    value_.clear();
  }

  void keep(char byte) {
    count_taken();
    value_.push_back(byte);
  }
  // Keeps a run of bytes, charged as keeping them one by one would be.
  void keep_all(std::string_view bytes);
  void drop() { count_taken(); }
  // The bytes kept so far; a read may still trim them before it finishes.
  std::string& value() { return value_; }
  // Charges the finished value and hands it out.
  std::string finish();

 private:
  void count_taken();

  TextStore& store_;
  std::string value_;
  std::size_t taken_ = 0;
};

}  // namespace runtime
