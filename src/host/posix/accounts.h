#pragma once
// The users and groups of the machine as the account files list them: a group's real members
// (its entry in /etc/group, its administrators in /etc/gshadow, who may add themselves, and the
// users whose primary group it is in /etc/passwd), a user's groups, and their names for an
// explanation. A group with a password in /etc/gshadow may be joined by whoever knows it: its
// members are unknown. Read once, on first use (/etc/gshadow only where the run may read it).

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host::posix {

class Accounts {
 public:
  // The machine's accounts, read on the first call.
  static const Accounts& of_machine();
  // Accounts read from the files' texts (for a test, or a machine without them).
  Accounts(const std::string& passwd, const std::string& group, const std::string& gshadow = "");

  // The members of `group`; nothing when no entry names it or anyone may join it.
  std::optional<std::vector<uid_t>> members(gid_t group) const;
  // The groups `user` is in: the primary one and every entry listing the user.
  std::vector<gid_t> groups_of(uid_t user) const;
  // A user's or a group's name, or its number where none is known.
  std::string user_name(uid_t user) const;
  std::string group_name(gid_t group) const;
  // The user of a name; nothing when no account has it.
  std::optional<uid_t> uid_of(const std::string& name) const;

 private:
  struct User {
    std::string name;
    gid_t primary = 0;
  };
  struct Group {
    std::string name;
    std::vector<std::string> listed;
    bool joined_by_password = false;
  };
  std::map<uid_t, User> users_;
  std::map<gid_t, Group> groups_;
};

}  // namespace host::posix
