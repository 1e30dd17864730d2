#pragma once
// What a host learned of a handle's kind when it opened it, a character device (or pipe) or a
// file, so that no further call asks the operating system again. The host's own handles are
// small numbers: those up to 63 are kept, and of any other nothing is known, which costs only
// the question.

#include <array>
#include <cstdint>
#include <optional>

#include "host/host.h"

namespace host::shared {

class CharacterKinds {
 public:
  void set(Handle h, bool character) {
    if (kept(h)) known_[static_cast<std::size_t>(h)] = character ? kCharacter : kFile;
  }
  std::optional<bool> get(Handle h) const {
    if (!kept(h) || known_[static_cast<std::size_t>(h)] == kUnknown) return std::nullopt;
    return known_[static_cast<std::size_t>(h)] == kCharacter;
  }
  void forget(Handle h) {
    if (kept(h)) known_[static_cast<std::size_t>(h)] = kUnknown;
  }

 private:
  static constexpr Handle kKept = 64;
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kFile = 1;
  static constexpr std::uint8_t kCharacter = 2;
  static bool kept(Handle h) { return h >= 0 && h < kKept; }

  std::array<std::uint8_t, kKept> known_{};
};

}  // namespace host::shared
