#pragma once
// What every host on a real operating system answers alike, whatever the system.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

  std::string failure_detail() final { return failure_detail_; }
  // Only the exact value 1 asks: an unset or other value keeps standard error silent.
  bool explaining() final {
    const char* value = std::getenv("KOSLAN_EXPLAIN");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }
  // A closed or full standard error loses the line; the run's ending does not change.
  void write_error_line(std::string_view line) final {
    std::string text{line};
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

 protected:
  // Notes what the host saw of the request that is failing now (see failure_detail).
  void note_failure(std::string detail) { failure_detail_ = std::move(detail); }

 private:
  std::string failure_detail_;
};

}  // namespace host::shared
