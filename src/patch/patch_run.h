#pragma once
// The patch run: start-up, then 114 fixed steps that read the settings items and the target's
// first 52 lines and write the target anew with line 19 replaced.

#include "host/host.h"

namespace patch {

// Performs the whole run on `host` and returns how the process ends. Never throws.
host::Ending run(host::Host& host);

// The location of a step (1 to 114) or of the step poll before it, as failure reports show it.
struct Place {
  int step;
  bool poll;
};
std::uint16_t location_offset(Place place);
inline constexpr std::uint16_t kLocationSegment = 0x1F3A;

}  // namespace patch
