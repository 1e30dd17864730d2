#pragma once
// The keyboard and screen devices (KYBD: and SCRN:): handles of their own on the controlling
// terminal, read and written through it.
//
// A file opened on the keyboard's own terminal by any of its names (/dev/tty, /dev/pts/N) is
// read as the keyboard is, so that the terminal keeps one reader and every key reaches the
// hook first; its modes are the hook's, and its writes and close are the file's own.

#include <span>

#include "host/host.h"
#include "host/posix/terminal.h"
#include "host/shared/console_devices.h"

namespace host::posix {

class ConsoleDevices {
 public:
  explicit ConsoleDevices(Terminal& terminal) : terminal_(terminal) {}

  Result<Handle> open_keyboard();
  Result<Handle> open_screen();
  bool owns(Handle h) const { return devices_.owns(h); }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);

  // For files opened by name: notes one that is on the keyboard's terminal, tells whether a
  // handle is such a file, and forgets it when it is closed.
  void note_opened(Handle h);
  bool is_keyboard_file(Handle h) const { return devices_.keyboard_files.contains(h); }
  void forget(Handle h) { devices_.keyboard_files.remove(h); }

 private:
  Result<Handle> open_on_terminal(Handle& slot);

  Terminal& terminal_;
  shared::ConsoleHandles devices_;
};

}  // namespace host::posix
