#include "host/posix/console_devices.h"

#include <unistd.h>

#include <string>

#include "host/shared/keyboard.h"
#include "rules/screen.h"

namespace host::posix {

Result<Handle> ConsoleDevices::open_on_terminal(Handle& slot) {
  if (!terminal_.has_keyboard()) return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  slot = terminal_.duplicate();
  return {slot, {}};
}

Result<Handle> ConsoleDevices::open_keyboard() {
  return open_on_terminal(keyboard_);
}

Result<Handle> ConsoleDevices::open_screen() {
  return open_on_terminal(screen_);
}

void ConsoleDevices::note_opened(Handle h) {
  if (terminal_.is_keyboard(h)) keyboard_files_.add(h);
}

// The keyboard device and a keyboard file: keys the hook left first, then keys typed, without
// echo.
Result<std::size_t> ConsoleDevices::read(Handle, std::span<char> buffer) {
  return shared::read_key_device(
      buffer, [&] { return terminal_.next_key(); }, [&] { return terminal_.break_waiting(); });
}

// The screen device ends its lines with CR alone; on the terminal that CR starts a new line.
Result<std::size_t> ConsoleDevices::write(Handle h, std::span<const char> bytes) {
  const std::string shown = rules::screen_text_shown(bytes);
  if (!Terminal::write_all(h, shown)) {
    return {0, Fault::critical_error(Critical::write_fault, true)};
  }
  return {bytes.size(), {}};
}

Fault ConsoleDevices::close(Handle h) {
  if (h == keyboard_) keyboard_ = -1;
  if (h == screen_) screen_ = -1;
  ::close(h);
  return {};
}

}  // namespace host::posix
