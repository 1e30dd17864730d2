#pragma once
// A simulated host set up for a whole patch run: drive C:, current directory \WORK, a
// settings file and a target of numbered CR LF lines.

#include <string>

#include "support/sim_host.h"

namespace support {

inline constexpr const char* kSimSettings = "C:\\WORK\\KOSLAN.CFG";
inline constexpr const char* kSimTarget = "C:\\WORK\\TARGET.TXT";

// The host with KOSLAN.CFG naming TARGET.TXT and replacement text "NEW", and a target of
// `lines` numbered lines.
void prepare_run(sim::SimHost& host, int lines = 60, const std::string& replacement = "NEW");

// The failure report of error `error` raised by step `step` of the run.
std::string report_at(int error, int step);

// The 52 numbered lines with line 19 replaced, each ended by CR LF: a completed run's target.
std::string expected_rewrite(const std::string& replacement = "NEW");

}  // namespace support
