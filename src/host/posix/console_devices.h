#pragma once
// The keyboard and screen devices (KYBD: and SCRN:): handles of their own on the controlling
// terminal, read and written through it.

#include <span>

#include "host/host.h"
#include "host/posix/terminal.h"

namespace host::posix {

class ConsoleDevices {
 public:
  explicit ConsoleDevices(Terminal& terminal) : terminal_(terminal) {}

  Result<Handle> open_keyboard();
  Result<Handle> open_screen();
  bool owns(Handle h) const { return h >= 0 && (h == keyboard_ || h == screen_); }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);

 private:
  Result<Handle> open_on_terminal(Handle& slot);

  Terminal& terminal_;
  Handle keyboard_ = -1;
  Handle screen_ = -1;
};

}  // namespace host::posix
