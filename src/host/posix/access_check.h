#pragma once
// Whether a user may do something to one file or directory, decided by the kernel's own access
// algorithm on what a walk saw of it: its owner, its owning group, its mode and its access ACL
// (the owner's bits; a named-user entry, under the mask; the group class, that is the owning
// group and the named groups, each under the mask, of which one that matches must grant; the
// other bits). The owner of a file may always change its mode and so counts as able.
//
// The ACL is read only where it can change the answer asked, by what the kernel guarantees of
// a file with one: its mode's group-class bits are its mask (a chmod rewrites the mask, a new
// ACL rewrites the bits), and every named-user and group entry grants only under the mask; the
// owner gets the owner bits and a user no entry matches gets the other bits, while a user that a
// named-user or a group entry matches gets that class's rights and never the other bits. The
// kernel consults an ACL only where the group-class bits are not all clear (with none of them
// set, the owning group's members get nothing and everyone else the other bits, named entries
// or not). So, for a right the group-class bits lack, no entry grants it to anyone, and an ACL
// can only take the other bits' grant away from the users it names: a question whose answer
// the other bits' denial or a match of the owning group settles needs no ACL.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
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

// What decides access to one file or directory. The ACL is given, or read by `read_acl` the
// first time an answer needs it (the questions below then fill in `acl` and `acl_unreadable`).
struct InodeFacts {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  mutable std::vector<AclEntry> acl = {};  // empty: the mode alone decides
  mutable bool acl_unreadable = false;
  mutable std::function<void(const InodeFacts&)> read_acl = {};
};

// The facts of the file open on `fd` (a path-only descriptor will do), whose status is given;
// its ACL is read from `fd` only when an answer needs it, so `fd` must stay open while the facts
// are asked.
InodeFacts facts_of(int fd, const struct stat& info);

// A user's groups, looked up only when an answer depends on them.
using GroupsOf = std::function<std::vector<gid_t>()>;

// Whether `user`, in `groups`, may do `rights` on the file: the owner may; a list that could not
// be read lets nobody else.
bool user_may(const InodeFacts& file, uid_t user, const GroupsOf& groups, unsigned rights);
bool user_may(const InodeFacts& file, uid_t user, const std::vector<gid_t>& groups,
              unsigned rights);
// The members of a group (see Accounts::members), looked up only when an answer needs them.
using MembersOf = std::function<std::optional<std::vector<uid_t>>(gid_t)>;

// Whether every user of the machine but root and the run's own user may do `rights`.
bool everyone_may(const InodeFacts& file, unsigned rights, const MembersOf& members);
bool everyone_may(const InodeFacts& file, unsigned rights, const Accounts& accounts);
// Whether the other bits grant `rights`: every user that no ACL entry names may do it.
bool others_may(const InodeFacts& file, unsigned rights);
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
