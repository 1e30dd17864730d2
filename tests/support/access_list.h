#pragma once
// Access ACLs in the kernel's own binary form (the value of system.posix_acl_access), so that a
// test can set one without the acl tools, and the extended attributes a file holds.
//   support::access_list({{support::kAclUserObj, 6}, {support::kAclUser, 4, uid}, ...})

#include <sys/xattr.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace support {

inline constexpr std::uint16_t kAclUserObj = 0x01;
inline constexpr std::uint16_t kAclUser = 0x02;
inline constexpr std::uint16_t kAclGroupObj = 0x04;
inline constexpr std::uint16_t kAclMask = 0x10;
inline constexpr std::uint16_t kAclOther = 0x20;
inline constexpr std::uint32_t kAclNoId = 0xFFFFFFFF;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;  // read 4, write 2, search 1
  std::uint32_t id = kAclNoId;
};

// The entries in the order given (the kernel wants them sorted by tag, then id), after the
// version word 2; every number little-endian.
inline std::string access_list(std::initializer_list<AclEntry> entries) {
  std::string acl;
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return acl;
}

// An access ACL of mode 0640 that also lets the user `uid` read: user::rw- user:<uid>:r--
// group::r-- mask::r-- other::---
inline std::string access_list_letting_read(std::uint32_t uid) {
  return access_list(
      {{kAclUserObj, 6}, {kAclUser, 4, uid}, {kAclGroupObj, 4}, {kAclMask, 4}, {kAclOther, 0}});
}

// The value of the extended attribute `name` of the file at `path` (a link is followed);
// nothing when the file has none.
inline std::optional<std::string> attribute(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t length = ::getxattr(path.c_str(), name, value, sizeof value);
  if (length < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

}  // namespace support
