#include "runtime/host_posix_ports.h"

namespace host::posix {

Result<Handle> Ports::open_printer(int) {
  return {-1, Fault::critical_error(Critical::unknown_unit, true)};
}

Result<Handle> Ports::open_serial(int, const SerialSetup&) {
  return {-1, Fault::critical_error(Critical::unknown_unit, true)};
}

}  // namespace host::posix
