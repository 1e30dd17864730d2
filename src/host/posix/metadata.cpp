#include "host/posix/metadata.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/posix/retry.h"

namespace host::posix {
namespace {

constexpr std::string_view kAccessAcl = "system.posix_acl_access";
constexpr std::string_view kCapability = "security.capability";
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// Reads an attribute list or value of unknown size through `call(buffer, size)`, the way
// flistxattr and fgetxattr take them.
template <class Call>
std::optional<std::vector<char>> read_sized(Call call, int& error) {
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t length = again([&] { return call(buffer.data(), buffer.size()); });
    if (length >= 0) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    if (errno != ERANGE) break;
    length = again([&] { return call(nullptr, 0); });
    if (length < 0) break;
    buffer.resize(static_cast<std::size_t>(length) + 1024);
  }
  error = errno;
  return std::nullopt;
}

// Errors by which a file system says that it cannot store a piece of metadata (at all, or
// for this file), or that the user may not give it; any other error is a fault of its own.
bool cannot_give(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM || error == EACCES ||
         error == EINVAL;
}

// A piece of metadata that could not be given: when the new file has it anyway (a file system
// with one owner or one mode for every file, a value it already holds) the step is done;
// otherwise the replacement would lose it and the target is written in place. Whether the new
// file has it is looked at, never taken from the call.
Given not_given(int error, bool already_there) {
  if (already_there) return {};
  if (cannot_give(error)) return {Given::Kind::in_place, error};
  return {Given::Kind::failed, error};
}

bool has_owner_of(int temp, const struct statx& target) {
  struct stat info;
  return again([&] { return ::fstat(temp, &info); }) == 0 && info.st_uid == target.stx_uid &&
         info.st_gid == target.stx_gid;
}

bool has_mode(int temp, mode_t mode) {
  struct stat info;
  return again([&] { return ::fstat(temp, &info); }) == 0 && (info.st_mode & 07777) == mode;
}

bool has_attribute(int temp, const std::string& name, const std::vector<char>& value) {
  int error = 0;
  const std::optional<std::vector<char>> held = read_sized(
      [&](char* buffer, std::size_t size) { return ::fgetxattr(temp, name.c_str(), buffer, size); },
      error);
  return held && *held == value;
}

// The new file belongs to whoever creates it: it takes the target's owner and group, or the
// target is written in place when they cannot be given (a refusal on a file system that keeps
// owners). A file system that cannot change owners at all (FAT) gives every file the one owner
// of the mount, which the new file then has already.
Given give_owner(int temp, const struct statx& target) {
  if (again([&] { return ::fchown(temp, target.stx_uid, target.stx_gid); }) == 0) return {};
  const int error = errno;
  const bool already_there = cannot_give(error) && has_owner_of(temp, target);
  return not_given(error, already_there);
}

// Gives `temp` the extended attributes of `target` (ACLs, security labels and the like), and
// takes from it an access ACL that the directory's default ACL gave it but the target lacks.
// A file system without extended attributes (FAT, exFAT, sshfs) lists none on the target.
// The file capabilities are kept in `capability` (see give_metadata), or left out without it.
Given copy_attributes(int target, int temp, std::optional<std::vector<char>>* capability) {
  int error = 0;
  const std::optional<std::vector<char>> names = read_sized(
      [&](char* buffer, std::size_t size) { return ::flistxattr(target, buffer, size); }, error);
  if (!names) {
    return error == EOPNOTSUPP || error == ENOSYS ? Given{} : Given{Given::Kind::failed, error};
  }
  bool has_access_acl = false;
  for (std::size_t start = 0; start < names->size();) {
    const std::string name(names->data() + start);
    start += name.size() + 1;
    if (name.empty()) continue;
    has_access_acl = has_access_acl || name == kAccessAcl;
    const std::optional<std::vector<char>> value = read_sized(
        [&](char* buffer, std::size_t size) {
          return ::fgetxattr(target, name.c_str(), buffer, size);
        },
        error);
    if (!value) {
      if (error == ENODATA) continue;  // removed since it was listed
      return {Given::Kind::failed, error};
    }
    if (name == kCapability) {
      if (capability == nullptr) continue;
      *capability = *value;
    }
    if (again([&] { return ::fsetxattr(temp, name.c_str(), value->data(), value->size(), 0); }) !=
        0) {
      const int refused = errno;
      const Given step =
          not_given(refused, cannot_give(refused) && has_attribute(temp, name, *value));
      if (step.kind != Given::Kind::done) return step;
    }
  }
  if (!has_access_acl && again([&] { return ::fremovexattr(temp, kAccessAcl.data()); }) != 0) {
    const int refused = errno;
    if (refused == ENODATA || refused == EOPNOTSUPP || refused == ENOSYS) return {};
    return not_given(refused, false);
  }
  return {};
}

// Set-id bits are cleared without an error when the owner may not set them (the group is not
// one of the caller's); a replacement that would lose them is not made.
Given check_set_id_bits(int temp, mode_t mode) {
  if ((mode & kSetIdBits) == 0) return {};
  if (again([&] { return ::fchmod(temp, mode); }) != 0) {
    const int error = errno;
    return not_given(error, cannot_give(error) && has_mode(temp, mode));
  }
  struct stat info;
  if (again([&] { return ::fstat(temp, &info); }) != 0) return {Given::Kind::failed, errno};
  if ((info.st_mode & kSetIdBits) != (mode & kSetIdBits)) return {Given::Kind::in_place, 0};
  return {};
}

// Whether the file or directory on `fd` has the extended attribute `name` (an access list).
bool has_attribute(int fd, std::string_view name) {
  return again([&] { return ::fgetxattr(fd, name.data(), nullptr, 0); }) >= 0;
}

constexpr std::string_view kDefaultAcl = "system.posix_acl_default";
constexpr mode_t kOwnerBits = S_IRWXU;
constexpr mode_t kPermissionBits = 0777;

}  // namespace

mode_t bits_in_place_of(int gone, int directory) {
  struct stat read {};
  struct stat home {};
  if (again([&] { return ::fstat(gone, &read); }) != 0 ||
      again([&] { return ::fstat(directory, &home); }) != 0) {
    return kOwnerBits & ~S_IXUSR;
  }
  const gid_t group = (home.st_mode & S_ISGID) != 0 ? home.st_gid : ::getegid();
  if (group != read.st_gid || has_attribute(gone, kAccessAcl) ||
      has_attribute(directory, kDefaultAcl)) {
    return read.st_mode & kOwnerBits;
  }
  return read.st_mode & kPermissionBits;
}

void keep_to_owner_if_unforeseen(int made, int gone) {
  struct stat read {};
  struct stat info {};
  if (again([&] { return ::fstat(made, &info); }) != 0) return;
  if ((info.st_mode & kPermissionBits & ~kOwnerBits) == 0) return;
  const bool foreseen = again([&] { return ::fstat(gone, &read); }) == 0 &&
                        info.st_gid == read.st_gid && !has_attribute(made, kAccessAcl);
  if (!foreseen) again([&] { return ::fchmod(made, info.st_mode & kOwnerBits); });
}

Given give_metadata(int target, int temp, const struct statx& status, mode_t mode,
                    std::optional<std::vector<char>>* capability) {
  Given given = give_owner(temp, status);
  if (given.kind == Given::Kind::done) given = copy_attributes(target, temp, capability);
  if (given.kind == Given::Kind::done) given = check_set_id_bits(temp, mode);
  return given;
}

// The permission bits given at the close: a file system that cannot change them (FAT, whose
// files all show the mount's mode) is no failure when the new file shows the target's already.
bool give_mode(int temp, mode_t mode) {
  if (again([&] { return ::fchmod(temp, mode); }) == 0) return true;
  const int error = errno;
  if (cannot_give(error) && has_mode(temp, mode)) return true;
  errno = error;
  return false;
}

}  // namespace host::posix

namespace host::posix {

// Given at the commit, after the last write (a write takes them from the file whoever makes it).
bool give_capability(int temp, const std::vector<char>& value) {
  if (again([&] { return ::fsetxattr(temp, kCapability.data(), value.data(), value.size(), 0); }) ==
      0) {
    return true;
  }
  const int error = errno;
  if (has_attribute(temp, std::string(kCapability), value)) return true;
  errno = error;
  return false;
}

mode_t after_write_by_user(mode_t mode) {
  mode &= ~static_cast<mode_t>(S_ISUID);
  if ((mode & S_IXGRP) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

}  // namespace host::posix
