#pragma once
// The controlling terminal and the signals: the keyboard hook, the display, the key reads of
// the closing prompt and the keyboard device, and the host's own break checking.

#include <optional>
#include <string>

#include "runtime/host.h"

namespace host::posix {

class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool break_checking() const { return break_checking_; }
  void set_break_checking(bool on);

  void install_hook();
  void remove_hook();
  std::optional<KeyEvent> next_event();
  void keep_key(char byte) { type_ahead_ += byte; }
  void wait_for_event();

  void clear_display();
  void discard_type_ahead();
  std::optional<char> read_key();
  // The keyboard and screen devices: handles of their own, read and written here.
  Result<Handle> open_keyboard();
  Result<Handle> open_screen();
  int screen_columns();
  bool owns(Handle h) const { return h >= 0 && (h == keyboard_ || h == screen_); }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);

 private:
  int tty_ = -1;  // the controlling terminal, -1 when there is none
  bool break_checking_ = true;
  bool hooked_ = false;
  std::string type_ahead_;
  Handle keyboard_ = -1;
  Handle screen_ = -1;  // keys seen by the hook and left for later readers
};

}  // namespace host::posix
