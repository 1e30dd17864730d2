#pragma once
// Which file a descriptor or a name holds: its file system and its number there, the same for
// every name and descriptor of one file, and the one comparison of "the same file" on Linux.
// A run checks by it that a name still holds the file it opened, so that a file another user
// put in its place is neither written with lines read from the old one nor removed.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "host/posix/file_status.h"

namespace host::posix {

// A file's type and permission bits, and which file it is on which file system.
struct FileIdentity {
  mode_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;

  // The type and bits aside: the same file system and the same number on it.
  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

FileIdentity identity_of(const struct stat& info);
FileIdentity identity_of(const struct statx& info);
// The identity of the file open on `fd`; nothing when it cannot be read.
std::optional<FileIdentity> identity_of(int fd);

// Whether two statuses are of one file.
bool same_file(const struct statx& a, const struct statx& b);
// The status of `name` in `directory` itself (a link is not followed); false with errno set.
bool status_of(int directory, const std::string& name, struct statx& info);
// The status of the file open on `fd`; false with errno set.
bool status_of(int fd, struct statx& info);

}  // namespace host::posix
