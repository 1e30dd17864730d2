/*
 * Finds an error number's fixed text by a linear search of one constant table; the view returned
 * points at a string literal, so it never dangles.
 */
#include "runtime/messages.h"

#include <array>
#include <utility>

namespace messages {
namespace {

// The count is explicit: a 22nd row needs it raised, and a count set too high adds rows of number
// 0 with empty text.
constexpr std::array<std::pair<int, std::string_view>, 21> kTable{{
    {kOutOfMemory, "Out of memory"},
    {kOutOfStringSpace, "Out of string space"},
    {kDeviceTimeout, "Device timeout"},
    {kDeviceFault, "Device fault"},
    {kOutOfPaper, "Out of paper"},
    {kBadFileNameOrNumber, "Bad file name or number"},
    {kFileNotFound, "File not found"},
    {kBadFileMode, "Bad file mode"},
    {kFileAlreadyOpen, "File already open"},
    {kDeviceIoError, "Device I/O error"},
    {kDiskFull, "Disk full"},
    {kInputPastEnd, "Input past end of file"},
    {kBadFileName, "Bad file name"},
    {kTooManyFiles, "Too many files"},
    {kDeviceUnavailable, "Device unavailable"},
    {kCommBufferOverflow, "Communication-buffer overflow"},
    {kPermissionDenied, "Permission denied"},
    {kDiskNotReady, "Disk not ready"},
    {kDiskMediaError, "Disk-media error"},
    {kPathFileAccessError, "Path/File access error"},
    {kPathNotFound, "Path not found"},
}};

}  // namespace

std::string_view text(int error) {
  for (const auto& [number, message] : kTable) {
    if (number == error) return message;
  }
  // Size 0 and a null data(), so test the result with empty().
  return {};
}

}  // namespace messages
