#pragma once
// Serial and printer ports on Linux. COM1 and COM2 are /dev/ttyS0 and /dev/ttyS1, or the paths
// in KOSLAN_COM1 and KOSLAN_COM2; LPT1 to LPT3 are /dev/lp0 to /dev/lp2, or the paths in
// KOSLAN_LPT1 to KOSLAN_LPT3, where a plain file receives the print (created when missing).
//
// A serial port is set up with termios (speed, parity, data and stop bits). Its waits: the
// open waits up to the open time for DSR and CD when they are checked, a write waits up to
// the CTS, DSR and CD times for those lines and up to the CTS time for room to send; a wait
// that runs out is a device timeout. A read waits for its byte without a limit. Lines that the
// device cannot report (a pseudo-terminal) count as present.

#include <span>

#include <string>

#include "host/host.h"
#include "host/shared/handle_slots.h"

namespace host::posix {

class Ports {
 public:
  // The device path of a printer or serial port.
  static std::string printer_path(int port);
  static std::string serial_path(int port);
  Result<Handle> open_printer(int port);
  Result<Handle> open_serial(int port, const SerialSetup& setup);
  // Serial and printer handles are read, written and closed here.
  bool owns(Handle h) const { return ports_.owns(h); }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);

 private:
  struct Port {
    Handle handle = -1;
    bool serial = false;
    SerialSetup setup;
    long overruns = 0;  // the overrun count when the port was opened
  };

  shared::HandleSlots<Port, 5> ports_;  // two serial ports and three printers at most
};

}  // namespace host::posix
