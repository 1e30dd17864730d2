#pragma once
// Failures: how a step raises one, the error number of a critical condition, and the text of a
// report.
//
// A failing step throws once (failure::raise); the patch run catches once at its top and hands
// the failure to end_run (run_end.h), which writes the report, closes what is open and settles
// the exit.

#include <cstdint>
#include <string>

#include "host/host.h"

namespace failure {

// An ordinary failure: an error number of the message table.
struct Raised {
  int error;
};

// The failures reported without location.
enum class Unlocated : std::uint8_t { dos_version, memory_arena, far_heap };
struct RaisedUnlocated {
  Unlocated kind;
};

// A break request taken by the step poll.
struct BreakTaken {};

// Raises a failure with its error number; does not return.
[[noreturn]] void raise(int error);
[[noreturn]] void raise_unlocated(Unlocated kind);

// The error number that the critical-error handler gives a critical condition.
int critical_error_number(host::Critical condition, bool on_character_device);

// A sharing or lock violation: another program holds the file, or a part of it, in a way that
// excludes this request.
bool is_sharing_violation(const host::Fault& fault);

// Raises the failure for a fault that is not a plain DOS error: a critical condition, a device
// timeout, a buffer overflow or a full medium. Does nothing for a plain DOS error, which the
// caller's own table turns into an error number.
void raise_if_critical(const host::Fault& fault);

// Where a failure struck: the patch routine's code and the place after the failing call.
struct Location {
  std::uint16_t segment;
  std::uint16_t offset;
};

// The failure report's bytes: CR LF, message, location part, CR LF.
std::string report(int error, Location where);
// The report of a failure without location: CR LF, text, CR LF.
std::string unlocated_report(Unlocated kind);
inline constexpr std::string_view kBreakText = "*Break*";

}  // namespace failure
