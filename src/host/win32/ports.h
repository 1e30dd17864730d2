#pragma once
// Serial and printer ports on Windows. COM1 and COM2 are \\.\COM1 and \\.\COM2, or the paths
// in KOSLAN_COM1 and KOSLAN_COM2; LPT1 to LPT3 are \\.\LPT1 to \\.\LPT3, or the paths in
// KOSLAN_LPT1 to KOSLAN_LPT3, where a plain file receives the print (created when missing).
//
// A serial port is set up with SetCommState (speed, parity, data and stop bits, DTR on, RTS on
// unless suppressed, no flow control of Windows' own) and its buffers with SetupComm. Its
// waits: the open waits up to the open time for DSR and CD when they are checked, a write
// waits up to the CTS, DSR and CD times for those lines and up to the CTS time for the bytes
// to go; a wait that runs out is a device timeout. A read waits for its first byte without a
// limit, in slices between which it looks for a break request, which cuts the wait short.
// Lines that the device cannot report count as present.
//
// A serial port opened as a file by a name of Windows' own (COM3, AUX) is read the same way.

#include <windows.h>

#include <span>

#include "host/host.h"
#include "host/shared/handle_slots.h"
#include "host/win32/handles.h"

namespace host::win32 {

class Ports {
 public:
  explicit Ports(HandleTable& handles) : handles_(handles) {}

  Result<Handle> open_printer(int port);
  Result<Handle> open_serial(int port, const SerialSetup& setup);
  // Serial and printer handles are read, written and closed here.
  bool owns(Handle h) const { return ports_.owns(h); }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);

  // For files opened by name: notes one that is a serial port, tells whether a handle is such a
  // file, and forgets it when it is closed.
  void note_opened(Handle h);
  bool is_port_file(Handle h) const { return port_files_.contains(h); }
  void forget(Handle h) { port_files_.remove(h); }

 private:
  struct Port {
    Handle handle = -1;
    bool serial = false;
    SerialSetup setup;
  };

  HandleTable& handles_;
  shared::HandleSlots<Port, 5> ports_;  // two serial ports and three printers at most
  shared::HandleList port_files_;
};

}  // namespace host::win32
