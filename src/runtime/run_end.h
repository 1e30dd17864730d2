#pragma once
// The end of every run: the report, the closing of what is still open, the closing prompt,
// the host put back as it was, and the exit.

#include "host/host.h"
#include "runtime/failure.h"
#include "runtime/services.h"

namespace runtime {

// How a run ended, for end_run.
struct Outcome {
  enum class Cause { normal, failure, unlocated, break_request };
  Cause cause = Cause::normal;
  int error = 0;
  failure::Unlocated unlocated = failure::Unlocated::dos_version;
  // Where the end began: the failing step, the poll that took the break, or the last step.
  failure::Location where{};
};

// Reports the outcome, closes every channel still open (a failure while closing is reported
// too, at the same location, and becomes the outcome), shows the closing prompt after a
// failure or break when both standard streams are the console, and puts the host back.
// Returns how the process ends.
host::Ending end_run(Services& services, Outcome outcome);

}  // namespace runtime
