#pragma once
// The status the Linux host takes of a file: one statx mask for every look at one, and the
// fields a file opened for reading is looked at for besides (the size and times by which the end
// of its data is judged, host/shared/file_end.h).

#include <fcntl.h>
#include <sys/stat.h>

namespace host::posix {

inline constexpr unsigned kStatusFields =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO;
inline constexpr unsigned kMarkFields = STATX_SIZE | STATX_MTIME | STATX_CTIME;

}  // namespace host::posix
