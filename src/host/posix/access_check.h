#pragma once
// Whether a user may do something to one file or directory, decided by the kernel's own access
// algorithm on what a walk saw of it: its owner, its owning group, its mode and its access ACL
// (the owner's bits; a named-user entry, under the mask; the group class, that is the owning
// group and the named groups, each under the mask, of which one that matches must grant; the
// other bits). The owner of a file may always change its mode and so counts as able.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "host/posix/accounts.h"

namespace host::posix {

// The rights of a request, as the mode's bits give them.
enum Rights : unsigned { search = 1, write = 2, read = 4 };

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t rights = 0;
  std::uint32_t id = 0;
};

inline constexpr std::uint16_t kAclUserObj = 0x01;
inline constexpr std::uint16_t kAclUser = 0x02;
inline constexpr std::uint16_t kAclGroupObj = 0x04;
inline constexpr std::uint16_t kAclGroup = 0x08;
inline constexpr std::uint16_t kAclMask = 0x10;
inline constexpr std::uint16_t kAclOther = 0x20;

// What decides access to one file or directory.
struct InodeFacts {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::vector<AclEntry> acl = {};  // empty: the mode alone decides
  bool acl_unreadable = false;
};

// The facts of the file open on `fd` (a path-only descriptor will do), whose status is given.
// The access ACL is read only where the mode's group bits, its mask, let it matter.
InodeFacts facts_of(int fd, const struct stat& info);

// Whether `user`, in `groups`, may do `rights` on the file: the owner may; a list that could not
// be read lets nobody else.
bool user_may(const InodeFacts& file, uid_t user, const std::vector<gid_t>& groups,
              unsigned rights);
// Whether every user of the machine but root and the run's own user may do `rights`.
bool everyone_may(const InodeFacts& file, unsigned rights, const Accounts& accounts);
// The users but root and the run's own user, and the groups, that the file's ACL or mode
// names with at least `rights`, and whether the other bits grant them.
struct Grantees {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  bool other = false;
};
Grantees granted(const InodeFacts& file, unsigned rights);

// Whether the run's own user may do `rights` to the file open on `fd`, as the kernel answers
// (root may do all; without /proc the answer is yes).
bool run_user_may(int fd, unsigned rights);

// Root or the run's own user, who steer nothing.
bool is_run_user_or_root(uid_t user);

}  // namespace host::posix
