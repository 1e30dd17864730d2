#pragma once
// Serial and printer ports on Linux.

#include "runtime/host.h"

namespace host::posix {

class Ports {
 public:
  Result<Handle> open_printer(int port);
  Result<Handle> open_serial(int port, const SerialSetup& setup);
};

}  // namespace host::posix
