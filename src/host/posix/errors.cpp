/*
 * Translates errno values into DOS faults and keeps the last one in a single variable shared by
 * these functions, so that its system wording can be fetched once afterwards. Each conversion
 * overwrites the kept value, so the words have to be fetched before another error is converted or
 * recorded.
 */
#include "host/posix/errors.h"

#include <cerrno>
#include <cstring>

namespace host::posix {
namespace {

// The error last turned into a fault, for the explanation of the failure.
int recorded_error = 0;

}  // namespace

std::string recorded_error_words() {
  const int error = recorded_error;
  recorded_error = 0;
  return error == 0 ? std::string{} : std::string{std::strerror(error)};
}

void record_error(int error) {
  recorded_error = error;
}

Fault fault_from_errno(int error, bool character_device) {
  record_error(error);
  // Tested ahead of the switch, where these errors have no case and would end in the default as
  // access denied.
  if (is_full_medium(error)) return Fault::of_kind(Fault::Kind::full);
  switch (error) {
    case ENOENT:
      return Fault::dos(DosError::file_not_found);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return Fault::dos(DosError::path_not_found);
    case EACCES:
    case EPERM:
    case EISDIR:
      return Fault::dos(DosError::access_denied);
    case EMFILE:
    case ENFILE:
      return Fault::dos(DosError::too_many_open_files);
    case ETXTBSY:
    // open_last sets this for a file its rule refused, so such a refusal reads as a sharing
    // violation.
    case EWOULDBLOCK:
      return Fault::dos(DosError::access_denied, ErrorCause::sharing_violation);
    case EROFS:
      return Fault::critical_error(Critical::write_protected, character_device);
    case ENXIO:
    case ENODEV:
      return Fault::critical_error(Critical::unknown_unit, character_device);
    case ENOMEDIUM:
      return Fault::critical_error(Critical::not_ready, character_device);
    case EMEDIUMTYPE:
      return Fault::critical_error(Critical::unknown_medium, character_device);
    case EIO:
      return Fault::critical_error(Critical::general_failure, character_device);
    case ETIMEDOUT:
      if (character_device) return Fault::critical_error(Critical::not_ready, true);
      return Fault::critical_error(Critical::general_failure, false);
    default:
      return Fault::dos(DosError::access_denied);
  }
}

// A used-up quota and the file-size limit count as full too; InPlaceWriters::write answers them
// with a zero count, not a fault.
bool is_full_medium(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

}  // namespace host::posix
