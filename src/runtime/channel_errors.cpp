#include "runtime/channel_errors.h"

#include <array>

#include "runtime/failure.h"
#include "runtime/messages.h"

namespace channel_errors {
namespace {

using host::DosError;

// A further condition of a row, on the fault and the host's version.
enum class When : std::uint8_t {
  always,
  shared_from_version_3,  // a sharing or lock violation reported by version 3 or later
  before_version_3,
  no_directory_room,
};

// A row matches only when its request, error and condition all agree.
struct ErrorRow {
  Request request;
  DosError error;  // DosError::none: any error
  When when;
  int number;
};

// A fault whose own error is none skips the rows that name an error and ends at a row for any: for
// open_to_read that is kFileNotFound.
constexpr DosError kAnyError = DosError::none;

// The first row that matches a failed request gives its error number.
constexpr std::array<ErrorRow, 20> kRows{{
    {Request::open_to_read, DosError::path_not_found, When::always, messages::kPathNotFound},
    {Request::open_to_read, DosError::access_denied, When::shared_from_version_3,
     messages::kPermissionDenied},
    {Request::open_to_read, DosError::access_denied, When::always, messages::kPathFileAccessError},
    {Request::open_to_read, kAnyError, When::always, messages::kFileNotFound},

    {Request::open_to_write, DosError::path_not_found, When::always, messages::kPathNotFound},
    {Request::open_to_write, DosError::access_denied, When::shared_from_version_3,
     messages::kPermissionDenied},
    {Request::open_to_write, DosError::access_denied, When::always, messages::kPathFileAccessError},
    {Request::open_to_write, DosError::file_not_found, When::always, kCreateIt},
    {Request::open_to_write, kAnyError, When::always, messages::kTooManyFiles},

    {Request::create, DosError::access_denied, When::no_directory_room, messages::kTooManyFiles},
    {Request::create, DosError::access_denied, When::before_version_3, messages::kTooManyFiles},
    {Request::create, DosError::access_denied, When::always, messages::kPathFileAccessError},
    {Request::create, DosError::file_not_found, When::always, messages::kFileNotFound},
    {Request::create, kAnyError, When::always, messages::kTooManyFiles},

    {Request::open_created, DosError::access_denied, When::shared_from_version_3,
     messages::kPermissionDenied},
    {Request::open_created, DosError::access_denied, When::always, messages::kPathFileAccessError},
    {Request::open_created, DosError::file_not_found, When::always, messages::kFileNotFound},
    {Request::open_created, kAnyError, When::always, messages::kTooManyFiles},

    {Request::transfer, kAnyError, When::shared_from_version_3, messages::kPermissionDenied},
    {Request::transfer, kAnyError, When::always, messages::kPathFileAccessError},
}};

bool holds(When when, const host::Fault& fault, host::Version version) {
  switch (when) {
    case When::always:
      return true;
    case When::shared_from_version_3:
      // Both parts must hold. A sharing violation on open_to_write with access_denied gives
      // kPermissionDenied under version 3, but under version 2 falls to the next row,
      // kPathFileAccessError.
      return failure::is_sharing_violation(fault) && version.major >= 3;
    case When::before_version_3:
      return version.major < 3;
    case When::no_directory_room:
      // Looks at the fault's cause, not its DOS error, which tells a full directory from other
      // denied creations under the same access_denied code.
      return fault.cause == host::ErrorCause::no_directory_room;
  }
  return false;
}

}  // namespace

int error_for(Request request, const host::Fault& fault, host::Version version) {
  // Must come before the search: the rows for any error would otherwise give a critical fault an
  // ordinary number.
  failure::raise_if_critical(fault);
  for (const ErrorRow& row : kRows) {
    if (row.request != request) continue;
    if (row.error != kAnyError && row.error != fault.error) continue;
    // A condition that fails only passes over this row; the search goes on to the wider rows
    // below.
    if (holds(row.when, fault, version)) return row.number;
  }
  return messages::kPathFileAccessError;  // not reached: each request ends with a row for any
}

}  // namespace channel_errors
