#pragma once
// The status the Linux host takes of a file: one statx mask for every look at one.

#include <fcntl.h>
#include <sys/stat.h>

namespace host::posix {

inline constexpr unsigned kStatusFields =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO;

}  // namespace host::posix
