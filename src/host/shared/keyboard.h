#pragma once
// The keyboard as both hosts hand it out: the keys read from the keyboard and not yet taken,
// and the keys the hook saw and gave back.
//
// A reader of the keyboard takes the given-back keys first, then the keys typed, in the order
// typed. The hook sees every typed key as an event, the pause key as a pause request; a reader
// that leaves the pause key for the hook passes over it.

#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host::shared {

// The pause key as a byte (Ctrl+S); every host reads its pause keys as this byte.
inline constexpr char kPauseKey = 0x13;

class KeyQueue {
 public:
  // Keys just read from the keyboard, in the order typed.
  void add_typed(std::string_view bytes) { typed_ += bytes; }
  bool has_typed() const { return !typed_.empty(); }
  // A key the hook saw and did not consume: later readers see it first.
  void give_back(char byte) { given_back_ += byte; }
  void discard() {
    typed_.clear();
    given_back_.clear();
  }

  // The hook's next event from the keys typed: the pause key is a pause request.
  std::optional<KeyEvent> next_event() {
    if (typed_.empty()) return std::nullopt;
    const char byte = typed_.front();
    typed_.erase(0, 1);
    return KeyEvent{byte == kPauseKey ? KeyEvent::Kind::pause : KeyEvent::Kind::key, byte};
  }
  std::optional<char> take_given_back() {
    if (given_back_.empty()) return std::nullopt;
    const char key = given_back_.front();
    given_back_.erase(0, 1);
    return key;
  }
  // The next key typed; with `keep_pause_keys` a pause key is passed over and stays for the
  // hook.
  std::optional<char> take_typed(bool keep_pause_keys) {
    const std::size_t at = keep_pause_keys ? typed_.find_first_not_of(kPauseKey) : 0;
    if (at >= typed_.size()) return std::nullopt;
    const char byte = typed_[at];
    typed_.erase(at, 1);
    return byte;
  }

 private:
  std::string typed_;       // read from the keyboard, not yet handed out
  std::string given_back_;  // seen by the hook and left for later readers
};

}  // namespace host::shared
