#pragma once
// The error numbers of a channel's failed requests: the requests of its opening and the
// transfer of its block. The rules are rows of data in channel_errors.cpp.

#include <cstdint>

#include "host/host.h"

namespace channel_errors {

// The request that failed.
enum class Request : std::uint8_t {
  open_to_read,   // the opening of a file for reading
  open_to_write,  // the first opening of a file for writing
  create,         // the creation of a file missing at that opening
  open_created,   // the opening of the file just created
  transfer,       // a block read or written
};

// What a failed first opening for writing gives for a missing file: it is created.
inline constexpr int kCreateIt = 0;

// The error number that a failed request raises. A fault that is not a plain DOS error (a
// critical condition, a timeout, a full medium) is raised at once by its own rule.
int error_for(Request request, const host::Fault& fault, host::Version version);

}  // namespace channel_errors
