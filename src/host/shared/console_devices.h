#pragma once
// The keyboard and screen devices (KYBD: and SCRN:) as both hosts give them out: handles of
// their own on the terminal or console, the files opened by name that are read as the keyboard
// is, the keyboard device's read of one key and the screen device's write.

#include <optional>
#include <span>

#include "host/host.h"
#include "host/shared/handle_slots.h"
#include "rules/screen.h"

namespace host::shared {

// The handles of the two devices (-1 while one is not open) and the keyboard files.
struct ConsoleHandles {
  Handle keyboard = -1;
  Handle screen = -1;
  HandleList keyboard_files;

  bool owns(Handle h) const { return h >= 0 && (h == keyboard || h == screen); }
  // A device's handle is closed: the device may be opened again.
  void release(Handle h) {
    if (h == keyboard) keyboard = -1;
    if (h == screen) screen = -1;
  }
};

// The keyboard device's read: one key, from `next_key()`, which waits for it. A wait that ends
// without a key while a break request waits (`break_waiting()`) is cut short: the device has not
// failed, and the step poll takes the break. Without one, the keyboard is not ready.
template <class NextKey, class BreakWaiting>
Result<std::size_t> read_key_device(std::span<char> buffer, NextKey next_key,
                                    BreakWaiting break_waiting) {
  if (buffer.empty()) return {0, {}};
  const std::optional<char> key = next_key();
  if (!key && break_waiting()) return {0, Fault::of_kind(Fault::Kind::cut_short)};
  if (!key) return {0, Fault::critical_error(Critical::not_ready, true)};
  buffer[0] = *key;
  return {1, {}};
}

// The screen device ends its lines with CR alone; on a terminal or console that CR starts a
// new line. `write_all(shown)` writes the bytes shown to the display, false when it fails: the
// device then fails with a write fault.
template <class WriteAll>
Result<std::size_t> write_screen_device(std::span<const char> bytes, WriteAll write_all) {
  if (!write_all(rules::screen_text_shown(bytes))) {
    return {0, Fault::critical_error(Critical::write_fault, true)};
  }
  return {bytes.size(), {}};
}

}  // namespace host::shared
