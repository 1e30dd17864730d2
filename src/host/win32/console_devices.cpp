#include "host/win32/console_devices.h"

#include <string>

#include "host/shared/keyboard.h"
#include "rules/screen.h"

namespace host::win32 {

Result<Handle> ConsoleDevices::open_on_console(HANDLE console_handle, Handle& slot) {
  const HANDLE process = ::GetCurrentProcess();
  HANDLE own = INVALID_HANDLE_VALUE;
  if (console_handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(process, console_handle, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  }
  slot = handles_.add(own);
  return {slot, {}};
}

Result<Handle> ConsoleDevices::open_keyboard() {
  return open_on_console(console_.has_keyboard() ? console_.keyboard() : INVALID_HANDLE_VALUE,
                         keyboard_);
}

Result<Handle> ConsoleDevices::open_screen() {
  return open_on_console(console_.has_display() ? console_.display() : INVALID_HANDLE_VALUE,
                         screen_);
}

void ConsoleDevices::note_opened(Handle h) {
  DWORD events = 0;
  if (::GetNumberOfConsoleInputEvents(handles_.get(h), &events)) keyboard_files_.add(h);
}

// The keyboard device and a keyboard file: keys the hook left first, then keys typed, without
// echo.
Result<std::size_t> ConsoleDevices::read(Handle, std::span<char> buffer) {
  return shared::read_key_device(
      buffer, [&] { return console_.next_key(); }, [] { return Console::break_waiting(); });
}

// The screen device ends its lines with CR alone; on the console that CR starts a new line.
Result<std::size_t> ConsoleDevices::write(Handle h, std::span<const char> bytes) {
  const std::string shown = rules::screen_text_shown(bytes);
  if (!Console::write_all(handles_.get(h), shown)) {
    return {0, Fault::critical_error(Critical::write_fault, true)};
  }
  return {bytes.size(), {}};
}

Fault ConsoleDevices::close(Handle h) {
  if (h == keyboard_) keyboard_ = -1;
  if (h == screen_) screen_ = -1;
  ::CloseHandle(handles_.take(h));
  return {};
}

}  // namespace host::win32
