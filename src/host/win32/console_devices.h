#pragma once
// The keyboard and screen devices (KYBD: and SCRN:): handles of their own on the console, read
// and written through it.
//
// A file opened by name on the console's input (CON) is read as the keyboard is, so that the
// console keeps one reader and every key reaches the hook first; its modes are the hook's, and
// its close is the file's own.

#include <span>

#include "host/host.h"
#include "host/shared/console_devices.h"
#include "host/win32/console.h"
#include "host/win32/handles.h"

namespace host::win32 {

class ConsoleDevices {
 public:
  ConsoleDevices(Console& console, HandleTable& handles) : console_(console), handles_(handles) {}

  Result<Handle> open_keyboard();
  Result<Handle> open_screen();
  bool owns(Handle h) const { return devices_.owns(h); }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);

  // For files opened by name: notes one that is on the console's input, tells whether a handle
  // is such a file, and forgets it when it is closed.
  void note_opened(Handle h);
  bool is_keyboard_file(Handle h) const { return devices_.keyboard_files.contains(h); }
  void forget(Handle h) { devices_.keyboard_files.remove(h); }

 private:
  Result<Handle> open_on_console(HANDLE console_handle, Handle& slot);

  Console& console_;
  HandleTable& handles_;
  shared::ConsoleHandles devices_;
};

}  // namespace host::win32
