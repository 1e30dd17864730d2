/*
 * Refuses printers and serial ports alike: opening one fails as an unknown unit on a character
 * device, and since owns is false for every handle, PosixHost routes no read, write or close here.
 */
#include "runtime/host_posix_ports.h"

namespace host::posix {

Result<Handle> Ports::open_printer(int) {
  return {-1, Fault::critical_error(Critical::unknown_unit, true)};
}

Result<Handle> Ports::open_serial(int, const SerialSetup&) {
  return {-1, Fault::critical_error(Critical::unknown_unit, true)};
}

Result<std::size_t> Ports::read(Handle, std::span<char>) {
  return {0, Fault::critical_error(Critical::unknown_unit, true)};
}

Result<std::size_t> Ports::write(Handle, std::span<const char>) {
  return {0, Fault::critical_error(Critical::unknown_unit, true)};
}

Fault Ports::close(Handle) {
  return {};
}

}  // namespace host::posix
