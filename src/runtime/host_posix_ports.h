#pragma once
// Serial and printer ports on Linux.

#include "runtime/host.h"

namespace host::posix {

class Ports {
 public:
  Result<Handle> open_printer(int port);
  Result<Handle> open_serial(int port, const SerialSetup& setup);
  // Serial and printer handles are read, written and closed here.
  bool owns(Handle h) const { return false && h >= 0; }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);
};

}  // namespace host::posix
