/*
 * Gives the keyboard and the screen handles duplicated from the terminal, records them in one
 * shared table, and passes reads and writes to the shared device helpers with the terminal's
 * operations as callbacks.
 */
#include "host/posix/console_devices.h"

#include <unistd.h>

#include <string>

#include "host/shared/console_devices.h"

namespace host::posix {

Result<Handle> ConsoleDevices::open_on_terminal(Handle& slot) {
  if (!terminal_.has_keyboard()) return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  // The slot is a field of devices_, so this assignment also records the handle.
  slot = terminal_.duplicate();
  return {slot, {}};
}

Result<Handle> ConsoleDevices::open_keyboard() {
  return open_on_terminal(devices_.keyboard);
}

Result<Handle> ConsoleDevices::open_screen() {
  return open_on_terminal(devices_.screen);
}

void ConsoleDevices::note_opened(Handle h) {
  if (terminal_.is_keyboard(h)) devices_.keyboard_files.add(h);
}

// The keyboard device and a keyboard file: keys the hook left first, then keys typed, without
// echo.
Result<std::size_t> ConsoleDevices::read(Handle, std::span<char> buffer) {
  return shared::read_key_device(
      buffer, [&] { return terminal_.next_key(); }, [&] { return terminal_.break_waiting(); });
}

Result<std::size_t> ConsoleDevices::write(Handle h, std::span<const char> bytes) {
  return shared::write_screen_device(
      bytes, [&](const std::string& shown) { return Terminal::write_all(h, shown); });
}

Fault ConsoleDevices::close(Handle h) {
  // The record goes first, because once closed the number may be given to the next file opened.
  devices_.release(h);
  ::close(h);
  return {};
}

}  // namespace host::posix
