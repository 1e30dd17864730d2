/*
 * Gives the keyboard and screen devices numbers in the shared handle table, each backed by a
 * duplicate of the console's handle, so that closing one leaves the console's own handle open. Key
 * reads take their bytes from the Console object, while screen writes go to the handle the number
 * stands for.
 */
#include "host/win32/console_devices.h"

#include <string>

#include "host/shared/console_devices.h"

namespace host::win32 {

Result<Handle> ConsoleDevices::open_on_console(HANDLE console_handle, Handle& slot) {
  const HANDLE process = ::GetCurrentProcess();
  HANDLE own = INVALID_HANDLE_VALUE;
  // An absent keyboard or screen arrives as INVALID_HANDLE_VALUE and fails like a refused
  // duplication, with slot left unchanged.
  if (console_handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(process, console_handle, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  }
  slot = handles_.add(own);
  return {slot, {}};
}

Result<Handle> ConsoleDevices::open_keyboard() {
  return open_on_console(console_.has_keyboard() ? console_.keyboard() : INVALID_HANDLE_VALUE,
                         devices_.keyboard);
}

Result<Handle> ConsoleDevices::open_screen() {
  return open_on_console(console_.has_display() ? console_.display() : INVALID_HANDLE_VALUE,
                         devices_.screen);
}

void ConsoleDevices::note_opened(Handle h) {
  DWORD events = 0;
  // The call succeeds only for a console input handle, so success is the test and the count goes
  // unused.
  if (::GetNumberOfConsoleInputEvents(handles_.get(h), &events)) devices_.keyboard_files.add(h);
}

// The keyboard device and a keyboard file: keys the hook left first, then keys typed, without
// echo.
Result<std::size_t> ConsoleDevices::read(Handle, std::span<char> buffer) {
  return shared::read_key_device(
      buffer, [&] { return console_.next_key(); }, [] { return Console::break_waiting(); });
}

Result<std::size_t> ConsoleDevices::write(Handle h, std::span<const char> bytes) {
  return shared::write_screen_device(
      bytes, [&](const std::string& shown) { return Console::write_all(handles_.get(h), shown); });
}

Fault ConsoleDevices::close(Handle h) {
  // Once take has run, the number can be given out again, so devices_ must have let go of it.
  devices_.release(h);
  ::CloseHandle(handles_.take(h));
  return {};
}

}  // namespace host::win32
