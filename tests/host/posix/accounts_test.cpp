// The account files read from their texts: who is in a group (its primary users, its listed
// members, its administrators), a group anyone may join by its password, and names of numbers.
#include "host/posix/accounts.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using host::posix::Accounts;

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:4001:4001::/home/alice:/bin/sh\n"
    "bob:x:4002:4100::/home/bob:/bin/sh\n"
    "carol:x:4003:4003::/home/carol:/bin/sh\n";

struct Row {
  const char* name;
  std::string group;
  std::string gshadow = {};
  std::optional<std::vector<uid_t>> members = {};  // of group 4100
};

TEST(Accounts, AGroupsMembersAreItsPrimaryUsersItsListedNamesAndItsAdministrators) {
  static const Row rows[] = {
      {.name = "the primary group's users and the listed names with an account",
       .group = "team:x:4100:alice,nobody-here\n",
       .members = std::vector<uid_t>{4001, 4002}},
      {.name = "no member listed, the line ending in its colon",
       .group = "team:x:4100:\n",
       .members = std::vector<uid_t>{4002}},
      {.name = "a locked or empty password joins nobody",
       .group = "team:x:4100:\n",
       .gshadow = "team:!::\nother:::\n",
       .members = std::vector<uid_t>{4002}},
      {.name = "an administrator is a member",
       .group = "team:x:4100:\n",
       .gshadow = "team:!*:carol:\n",
       .members = std::vector<uid_t>{4002, 4003}},
      {.name = "a member listed in the shadow file alone is a member",
       .group = "team:x:4100:\n",
       .gshadow = "team:!::carol\n",
       .members = std::vector<uid_t>{4002, 4003}},
      {.name = "a password lets anyone join",
       .group = "team:x:4100:alice\n",
       .gshadow = "team:$6$salt$hash::alice\n",
       .members = std::nullopt},
      {.name = "a password lets anyone join, the line without its members' field",
       .group = "team:x:4100:alice\n",
       .gshadow = "team:$6$salt$hash:\n",
       .members = std::nullopt},
      {.name = "a group no entry names", .group = "other:x:4200:bob\n", .members = std::nullopt},
  };
  for (const Row& row : rows) {
    const Accounts accounts(kPasswd, row.group, row.gshadow);
    EXPECT_EQ(accounts.members(4100), row.members) << row.name;
  }
}

TEST(Accounts, AUsersGroupsAndTheNamesOfNumbers) {
  const Accounts accounts(kPasswd, "team:x:4100:alice\nall:x:4200:carol,alice,bob\n");
  EXPECT_EQ(accounts.groups_of(4001), (std::vector<gid_t>{4001, 4100, 4200}));
  EXPECT_EQ(accounts.groups_of(4002), (std::vector<gid_t>{4100, 4200}));
  EXPECT_EQ(accounts.groups_of(4999), std::vector<gid_t>{});
  EXPECT_EQ(accounts.user_name(4003), "carol");
  EXPECT_EQ(accounts.user_name(4999), "4999");
  EXPECT_EQ(accounts.group_name(4200), "all");
  EXPECT_EQ(accounts.group_name(4999), "4999");
  EXPECT_EQ(accounts.uid_of("bob"), std::optional<uid_t>(4002));
  EXPECT_EQ(accounts.uid_of("dave"), std::nullopt);
}

}  // namespace
