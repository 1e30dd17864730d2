#pragma once
// A serial port's wait for a modem line: the host looks at the line again and again, pausing
// between looks, until it is on or the wait runs out.

#include <chrono>

namespace host::shared {

// Waits up to `wait_ms` for `line_on()`, calling `pause()` between looks; a wait of 0 does not
// check the line at all.
template <typename LineOn, typename Pause>
bool wait_for_line_on(long wait_ms, LineOn line_on, Pause pause) {
  if (wait_ms <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (line_on()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause();
  }
}

}  // namespace host::shared
