/*
 * Turns failures into thrown error numbers and builds the text that reports them. A host fault
 * goes through raise_if_critical first: it either throws with a number from kCriticalTable or a
 * fixed one, or returns and leaves the fault to the caller's own mapping. The two report functions
 * only assemble strings, and no state is kept between calls.
 */
#include "runtime/failure.h"

#include <array>
#include <cstdio>

#include "runtime/messages.h"

namespace failure {
namespace {

// The two error columns differ only for not_ready and unknown_medium: a drive that is not ready
// gives kDiskNotReady, a character device in the same condition kDeviceTimeout.
struct CriticalRow {
  host::Critical condition;
  int disk_error;       // on a disk drive
  int character_error;  // on a character device
};

// Rows without a match fall through to 57 "Device I/O error".
constexpr std::array<CriticalRow, 6> kCriticalTable{{
    {host::Critical::write_protected, messages::kPermissionDenied, messages::kPermissionDenied},
    {host::Critical::unknown_unit, messages::kDeviceUnavailable, messages::kDeviceUnavailable},
    {host::Critical::out_of_paper, messages::kOutOfPaper, messages::kOutOfPaper},
    {host::Critical::write_fault, messages::kDeviceFault, messages::kDeviceFault},
    {host::Critical::not_ready, messages::kDiskNotReady, messages::kDeviceTimeout},
    {host::Critical::unknown_medium, messages::kDiskMediaError, messages::kDeviceIoError},
}};

constexpr std::string_view kCrLf = "\r\n";

std::string_view unlocated_text(Unlocated kind) {
  switch (kind) {
    case Unlocated::dos_version:
      return "Requires DOS 2.10 or later";
    case Unlocated::memory_arena:
      return "DOS memory-arena error";
    case Unlocated::far_heap:
      return "Far heap corrupt";
  }
  // Reached only by a value outside the enumeration; the report then holds just its two line ends.
  return {};
}

}  // namespace

void raise(int error) {
  throw Raised{error};
}

void raise_unlocated(Unlocated kind) {
  throw RaisedUnlocated{kind};
}

int critical_error_number(host::Critical condition, bool on_character_device) {
  for (const CriticalRow& row : kCriticalTable) {
    if (row.condition == condition) {
      return on_character_device ? row.character_error : row.disk_error;
    }
  }
  return messages::kDeviceIoError;
}

bool is_sharing_violation(const host::Fault& fault) {
  return fault.cause == host::ErrorCause::sharing_violation ||
         fault.cause == host::ErrorCause::lock_violation;
}

void raise_if_critical(const host::Fault& fault) {
  using Kind = host::Fault::Kind;
  // raise does not return, so no case that calls it runs on into the next.
  switch (fault.kind) {
    case Kind::critical:
      // A sharing or lock violation is permission denied, whatever the condition code.
      if (is_sharing_violation(fault)) raise(messages::kPermissionDenied);
      raise(critical_error_number(fault.critical, fault.on_character_device));
    case Kind::timeout:
      raise(messages::kDeviceTimeout);
    case Kind::overflow:
      raise(messages::kCommBufferOverflow);
    case Kind::full:
      raise(messages::kDiskFull);
    case Kind::none:
    case Kind::error:
    case Kind::cut_short:  // asked again by whoever waits; otherwise the caller's own table
      return;
  }
}

std::string report(int error, Location where) {
  // Four hex digits, a colon, four more and the closing NUL fill the ten bytes exactly: segment
  // 0x1A2 and offset 0x5 give "01A2:0005".
  char location[10];
  std::snprintf(location, sizeof location, "%04X:%04X", where.segment, where.offset);
  std::string text;
  text += kCrLf;
  text += messages::text(error);
  text += " in ";
  text += "line ";
  text += "No line number in ";
  text += "module ";
  text += "KOSLAN2 ";
  text += " at address ";
  text += location;
  text += kCrLf;
  return text;
}

std::string unlocated_report(Unlocated kind) {
  std::string text;
  text += kCrLf;
  text += unlocated_text(kind);
  text += kCrLf;
  return text;
}

}  // namespace failure
