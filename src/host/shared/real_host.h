#pragma once
// What every host on a real operating system answers alike, whatever the system.

#include <cstddef>

#include "host/host.h"

namespace host::shared {

class RealHost : public Host {
 public:
  // The DOS version a real host answers: it offers every operation the system asks for.
  Version version() final { return {5, 0}; }
  // The buffers of a serial port come from the process's own memory, which has no chain of
  // blocks to damage: every request is granted.
  MemoryStatus allocate_block(std::size_t) final { return MemoryStatus::ok; }
  MemoryStatus release_block(std::size_t) final { return MemoryStatus::ok; }
};

}  // namespace host::shared
