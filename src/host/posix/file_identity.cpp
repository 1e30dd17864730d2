/*
 * Reduces stat and statx results to one form, so that a file seen through either call can be
 * compared by device and inode.
 */
#include "host/posix/file_identity.h"

#include <sys/sysmacros.h>

#include "host/posix/retry.h"

namespace host::posix {

FileIdentity identity_of(const struct stat& info) {
  return {info.st_mode, info.st_dev, info.st_ino};
}

FileIdentity identity_of(const struct statx& info) {
  // statx reports the device in two halves; makedev joins them into the dev_t that stat gives, so
  // both overloads agree on one file.
  return {info.stx_mode, makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (again([&] { return ::fstat(fd, &info); }) != 0) return std::nullopt;
  return identity_of(info);
}

bool same_file(const struct statx& a, const struct statx& b) {
  return identity_of(a).same_file(identity_of(b));
}

bool status_of(int directory, const std::string& name, struct statx& info) {
  return again([&] {
           return ::statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatusFields, &info);
         }) == 0;
}

bool status_of(int fd, struct statx& info) {
  // With AT_EMPTY_PATH the empty name means fd itself.
  return again([&] { return ::statx(fd, "", AT_EMPTY_PATH, kStatusFields, &info); }) == 0;
}

}  // namespace host::posix
