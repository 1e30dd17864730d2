#pragma once
// The terminals opened by name and switched to raw mode (set_raw), with the modes each had
// before, put back exactly when its handle is closed. The controlling terminal's own modes
// belong to the keyboard hook (terminal.h), not to these.

#include <termios.h>

#include <vector>

#include "host/host.h"

namespace host::posix {

class RawTerminals {
 public:
  // Switches the terminal open on `fd` to raw mode (cfmakeraw); anything but a terminal passes
  // its bytes unchanged already and is left as it is.
  Fault set_raw(int fd);
  // The modes of the terminal on `fd` go back as they were before set_raw; nothing for any
  // other handle.
  void restore(int fd);

 private:
  struct Saved {
    int fd;
    termios modes;
  };
  std::vector<Saved> saved_;
};

}  // namespace host::posix
