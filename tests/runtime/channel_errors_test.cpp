/*
 * Checks which error number a failed host request becomes, given the kind of request, the fault
 * and the DOS version. One test goes through the faults of a block transfer, the other through a
 * missing file met by four kinds of request.
 */
#include "runtime/channel_errors.h"

#include <gtest/gtest.h>

#include "support/raised.h"

namespace {

using channel_errors::Request;
using host::DosError;
using host::ErrorCause;
using host::Fault;

// The major version is part of the row because the sharing rule depends on it; the minor version
// is 0 throughout.
struct TransferRow {
  const char* what;
  Fault fault;
  int major;
  int error;
};

// A block that cannot be read or written on a disk: the sharing rule, else the access error.
TEST(ChannelErrors, AFailedTransferIsPermissionDeniedForASharingViolationFromVersion3On) {
  // The cause decides before the DOS error does: an invalid handle is 75, but with a lock
  // violation as its cause it is 70. Under version 2 the sharing cause is not heeded and the
  // result is 75.
  const TransferRow rows[] = {
      {"sharing violation", Fault::dos(DosError::access_denied, ErrorCause::sharing_violation), 3,
       70},
      {"lock violation", Fault::dos(DosError::invalid_handle, ErrorCause::lock_violation), 5, 70},
      {"sharing violation before version 3",
       Fault::dos(DosError::access_denied, ErrorCause::sharing_violation), 2, 75},
      {"access denied", Fault::dos(DosError::access_denied), 5, 75},
      {"invalid handle", Fault::dos(DosError::invalid_handle), 5, 75},
      {"a full medium", Fault::of_kind(Fault::Kind::full), 5, 61},
      {"a drive not ready", Fault::critical_error(host::Critical::not_ready, false), 5, 71},
  };
  for (const TransferRow& row : rows) {
    const int error = support::error_raised_by([&] {
      failure::raise(channel_errors::error_for(Request::transfer, row.fault, {row.major, 0}));
    });
    EXPECT_EQ(error, row.error) << row.what;
  }
}

TEST(ChannelErrors, OnlyTheFirstOpeningForWritingCreatesAMissingFile) {
  const Fault missing = Fault::dos(DosError::file_not_found);
  // Here the answer is a mark to go on and create the file, not an error to raise.
  EXPECT_EQ(channel_errors::error_for(Request::open_to_write, missing, {5, 0}),
            channel_errors::kCreateIt);
  for (Request request : {Request::open_to_read, Request::create, Request::open_created}) {
    EXPECT_EQ(channel_errors::error_for(request, missing, {5, 0}), 53);
  }
}

}  // namespace
