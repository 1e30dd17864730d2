#pragma once
// A serial port's waits for its modem lines: the host looks at a line again and again, pausing
// between looks, until it is on or the wait runs out; which lines an opening and a write wait
// for, and how long.

#include <chrono>
#include <cstdint>

#include "host/host.h"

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

// The modem lines a port waits for: clear to send, data set ready, carrier detect.
enum class ModemLine : std::uint8_t { cts, dsr, cd };

// An opening waits for DSR and CD, each for the opening's own time where the line is checked at
// all (its own time is not 0). `wait_for(line, wait_ms)` is the host's wait for one line.
template <typename WaitFor>
bool lines_ready_to_open(const SerialSetup& setup, WaitFor wait_for) {
  const long open_wait = setup.open_timeout_ms;
  return wait_for(ModemLine::dsr, setup.dsr_timeout_ms > 0 ? open_wait : 0) &&
         wait_for(ModemLine::cd, setup.cd_timeout_ms > 0 ? open_wait : 0);
}

// A write waits for CTS, DSR and CD in turn, each for its own time.
template <typename WaitFor>
bool lines_ready_to_send(const SerialSetup& setup, WaitFor wait_for) {
  return wait_for(ModemLine::cts, setup.cts_timeout_ms) &&
         wait_for(ModemLine::dsr, setup.dsr_timeout_ms) &&
         wait_for(ModemLine::cd, setup.cd_timeout_ms);
}

}  // namespace host::shared
