/*
 * Turns a Windows error code into the fault the host reports, and keeps the code so that its
 * message can be asked for later. A translation first records the code, then handles the critical
 * range by arithmetic, then looks up the codes outside it in a switch. One variable shared by the
 * whole process holds the latest code, so a later failure replaces an earlier one, and fetching
 * the words empties it.
 */
#include "host/win32/errors.h"

namespace host::win32 {
namespace {

// The first and last of the errors that carry a critical condition: 19 (write-protected) is
// condition 0, 31 (general failure) is condition 12.
constexpr DWORD kFirstCritical = ERROR_WRITE_PROTECT;
constexpr DWORD kLastCritical = ERROR_GEN_FAILURE;

Fault critical(Critical condition, bool character_device) {
  return Fault::critical_error(condition, character_device);
}

// The error last turned into a fault, for the explanation of the failure.
DWORD recorded_error = ERROR_SUCCESS;

}  // namespace

std::string recorded_error_words() {
  const DWORD error = recorded_error;
  recorded_error = ERROR_SUCCESS;
  if (error == ERROR_SUCCESS) return {};
  char text[512];
  // No arguments are passed, so inserts must be ignored: a placeholder such as %1 stays in the
  // text as it is.
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
  // Without an English text, or with one too long for the buffer, the number stands in: 1234 gives
  // "Windows error 1234".
  if (length == 0) return "Windows error " + std::to_string(error);
  return std::string(text, length);
}

void record_error(DWORD error) {
  recorded_error = error;
}

Fault fault_from_error(DWORD error, bool character_device) {
  record_error(error);
  if (error >= kFirstCritical && error <= kLastCritical) {
    // Error 21 (not ready) gives 21 - 19 = condition 2. The cast relies on Critical having its
    // values in the order of the Windows codes; 32 and 33 lie just past the range and reach the
    // switch.
    return critical(static_cast<Critical>(error - kFirstCritical), character_device);
  }
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return Fault::dos(DosError::file_not_found);
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return Fault::dos(DosError::path_not_found);
    case ERROR_TOO_MANY_OPEN_FILES:
      return Fault::dos(DosError::too_many_open_files);
    case ERROR_INVALID_HANDLE:
      return Fault::dos(DosError::invalid_handle);
    case ERROR_SHARING_VIOLATION:
      return Fault::dos(DosError::access_denied, ErrorCause::sharing_violation);
    case ERROR_LOCK_VIOLATION:
      return Fault::dos(DosError::access_denied, ErrorCause::lock_violation);
    case ERROR_CANNOT_MAKE:
      return Fault::dos(DosError::access_denied, ErrorCause::no_directory_room);
    case ERROR_DEV_NOT_EXIST:
      return critical(Critical::unknown_unit, character_device);
    case ERROR_NO_MEDIA_IN_DRIVE:
      return critical(Critical::not_ready, character_device);
    case ERROR_UNRECOGNIZED_MEDIA:
      return critical(Critical::unknown_medium, character_device);
    case ERROR_IO_DEVICE:
      return critical(Critical::general_failure, character_device);
    case ERROR_SEM_TIMEOUT:
      // A timeout depends on the device: not ready on a character device, a general failure on a
      // disk.
      return critical(character_device ? Critical::not_ready : Critical::general_failure,
                      character_device);
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return Fault::of_kind(Fault::Kind::full);
    default:
      // Any code not listed ends here, ERROR_ACCESS_DENIED itself included.
      return Fault::dos(DosError::access_denied);
  }
}

// These are the three codes that fault_from_error turns into Kind::full; the two lists must stay
// in step.
bool is_full_medium(DWORD error) {
  return error == ERROR_HANDLE_DISK_FULL || error == ERROR_DISK_FULL ||
         error == ERROR_FILE_TOO_LARGE;
}

}  // namespace host::win32
