#include "host/posix/access_check.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "host/posix/proc_path.h"

namespace host::posix {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The kernel's binary form: a version word 2, then entries of tag, rights and id, little-endian.
bool parse_acl(const std::string& value, std::vector<AclEntry>& entries) {
  auto number = [&](std::size_t at, int bytes) {
    std::uint32_t n = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      n = (n << 8) | static_cast<unsigned char>(value[at + static_cast<std::size_t>(i)]);
    }
    return n;
  };
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || number(0, 4) != 2) return false;
  for (std::size_t at = 4; at < value.size(); at += 8) {
    entries.push_back({static_cast<std::uint16_t>(number(at, 2)),
                       static_cast<std::uint16_t>(number(at + 2, 2) & 7), number(at + 4, 4)});
  }
  return true;
}

// The access ACL's value; nothing with errno set when there is none or it cannot be read.
bool read_acl(int fd, std::string& value) {
  const std::string link = proc_path(fd);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
    const bool by_link = size < 0 && errno == EBADF;  // a descriptor opened as a path only
    if (by_link) size = ::getxattr(link.c_str(), kAccessAcl, nullptr, 0);
    if (size < 0) return false;
    value.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got = by_link ? ::getxattr(link.c_str(), kAccessAcl, value.data(), value.size())
                                : ::fgetxattr(fd, kAccessAcl, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  return false;
}

unsigned mask_of(const InodeFacts& file) {
  return (file.mode >> 3) & 7;
}

// Reads the file's ACL where it is still to be read; false when it could not be read. With
// the group-class bits all clear the kernel asks no ACL, and neither does the caller.
bool acl_known(const InodeFacts& file) {
  if (file.read_acl) {
    const auto read = std::move(file.read_acl);
    file.read_acl = nullptr;
    read(file);
  }
  return !file.acl_unreadable;
}

bool grants(unsigned have, unsigned rights) {
  return (have & rights) == rights;
}

bool in(const std::vector<gid_t>& groups, gid_t group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The run's effective user, asked once: the run never changes it.
uid_t run_user() {
  static const uid_t user = ::geteuid();
  return user;
}

}  // namespace

bool is_run_user_or_root(uid_t user) {
  return user == 0 || user == run_user();
}

bool run_user_may(int fd, unsigned rights) {
  if (run_user() == 0) return true;
  const int mode = ((rights & Rights::read) != 0 ? R_OK : 0) |
                   ((rights & Rights::write) != 0 ? W_OK : 0) |
                   ((rights & Rights::search) != 0 ? X_OK : 0);
  return ::faccessat(AT_FDCWD, proc_path(fd).c_str(), mode, AT_EACCESS) == 0 || errno == ENOENT;
}

InodeFacts facts_of(int fd, const struct stat& info) {
  InodeFacts facts;
  facts.owner = info.st_uid;
  facts.group = info.st_gid;
  facts.mode = info.st_mode;
  if (S_ISLNK(info.st_mode)) return facts;
  facts.read_acl = [fd](const InodeFacts& file) {
    std::string value;
    if (read_acl(fd, value)) {
      if (!parse_acl(value, file.acl)) file.acl_unreadable = true;
    } else if (errno != ENODATA && errno != ENOTSUP) {
      file.acl_unreadable = true;
    }
  };
  return facts;
}

bool user_may(const InodeFacts& file, uid_t user, const GroupsOf& groups, unsigned rights) {
  if (user == file.owner) return true;
  const unsigned group_class = mask_of(file);
  const unsigned other = file.mode & 7;
  // The rights the group-class bits lack no entry grants: the user has them only as one that
  // no entry matches, by the other bits, where a member of the owning group never is.
  if (!grants(group_class, rights)) {
    if (!grants(other, rights)) return false;
    const std::vector<gid_t> in_groups = groups();
    if (in(in_groups, file.group)) return false;
    if (group_class == 0) return true;  // the kernel asks no ACL
    if (!acl_known(file)) return false;
    for (const AclEntry& entry : file.acl) {
      if ((entry.tag == kAclUser && entry.id == user) ||
          (entry.tag == kAclGroup && in(in_groups, entry.id))) {
        return false;
      }
    }
    return true;
  }
  if (!acl_known(file)) return false;
  // Without an ACL the owning group matters only where its bits and the other bits differ.
  if (file.acl.empty() && grants(other, rights)) return true;
  const std::vector<gid_t> in_groups = groups();
  if (file.acl.empty()) return in(in_groups, file.group);
  for (const AclEntry& entry : file.acl) {
    if (entry.tag == kAclUser && entry.id == user)
      return grants(entry.rights & group_class, rights);
  }
  bool matched = false;
  for (const AclEntry& entry : file.acl) {
    const bool group_entry = (entry.tag == kAclGroupObj && in(in_groups, file.group)) ||
                             (entry.tag == kAclGroup && in(in_groups, entry.id));
    if (!group_entry) continue;
    if (grants(entry.rights & group_class, rights)) return true;
    matched = true;
  }
  return !matched && grants(other, rights);
}

bool user_may(const InodeFacts& file, uid_t user, const std::vector<gid_t>& groups,
              unsigned rights) {
  return user_may(
      file, user, [&] { return groups; }, rights);
}

bool everyone_may(const InodeFacts& file, unsigned rights, const MembersOf& members_of) {
  if (!grants(file.mode & 7, rights)) return false;
  auto steers = [&](const std::vector<uid_t>& users) {
    return std::any_of(users.begin(), users.end(),
                       [](uid_t user) { return !is_run_user_or_root(user); });
  };
  auto group_steers = [&](gid_t group) {
    const auto members = members_of(group);
    return !members || steers(*members);
  };
  const unsigned mask = mask_of(file);
  // The owning group's members get the group-class bits, ACL or not.
  if (!grants(mask, rights) && group_steers(file.group)) return false;
  if (mask == 0) return true;  // the kernel asks no ACL
  if (!acl_known(file)) return false;
  for (const AclEntry& entry : file.acl) {
    const bool narrows = !grants(entry.rights & mask, rights);
    if (!narrows) continue;
    if (entry.tag == kAclUser && !is_run_user_or_root(entry.id) && entry.id != file.owner) {
      return false;
    }
    if (entry.tag == kAclGroupObj && group_steers(file.group)) return false;
    if (entry.tag == kAclGroup && group_steers(entry.id)) return false;
  }
  return true;
}

bool others_may(const InodeFacts& file, unsigned rights) {
  return grants(file.mode & 7, rights);
}

bool everyone_may(const InodeFacts& file, unsigned rights, const Accounts& accounts) {
  return everyone_may(file, rights, [&](gid_t group) { return accounts.members(group); });
}

Grantees granted(const InodeFacts& file, unsigned rights) {
  Grantees who;
  who.other = grants(file.mode & 7, rights);
  const unsigned mask = mask_of(file);
  // No entry grants what the group-class bits lack: the owner and the other bits are all.
  if (!grants(mask, rights)) return who;
  if (!acl_known(file)) {
    who.other = true;
    return who;
  }
  if (file.acl.empty()) {
    who.groups.push_back(file.group);
    return who;
  }
  for (const AclEntry& entry : file.acl) {
    if (!grants(entry.rights & mask, rights)) continue;
    if (entry.tag == kAclUser && !is_run_user_or_root(entry.id)) who.users.push_back(entry.id);
    if (entry.tag == kAclGroupObj) who.groups.push_back(file.group);
    if (entry.tag == kAclGroup) who.groups.push_back(entry.id);
  }
  return who;
}

}  // namespace host::posix
