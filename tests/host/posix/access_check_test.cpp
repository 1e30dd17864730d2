// The kernel's access algorithm on what a walk saw of a file: one row per branch of each
// question, the file's facts written out with designated initialisers.
#include "host/posix/access_check.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix/accounts.h"

// GCC 12 at -O3 takes the ACL vectors of these tables' rows for uninitialised while it unwinds
// a throwing row (a false warning; clang and GCC at -O0 see none).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

using host::posix::AclEntry;
using host::posix::Grantees;
using host::posix::InodeFacts;
using host::posix::kAclGroup;
using host::posix::kAclGroupObj;
using host::posix::kAclMask;
using host::posix::kAclOther;
using host::posix::kAclUser;
using host::posix::kAclUserObj;

// Users and groups far from the test runner's own, so that none is the run's user or root.
constexpr uid_t kOwner = 4001;
constexpr uid_t kBob = 4002;
constexpr gid_t kTeam = 4100;   // bob and carol
constexpr gid_t kAlone = 4101;  // no member but root
constexpr gid_t kOther = 4102;  // bob only

// An ACL exactly as written.
std::vector<AclEntry> entries(std::initializer_list<AclEntry> list) {
  return list;
}

// An ACL with the owner's rw-, the given entries, a mask and no rights for others.
std::vector<AclEntry> acl(std::vector<AclEntry> entries, std::uint16_t mask) {
  entries.insert(entries.begin(), {.tag = kAclUserObj, .rights = 6});
  entries.push_back({.tag = kAclMask, .rights = mask});
  entries.push_back({.tag = kAclOther, .rights = 0});
  return entries;
}

constexpr unsigned kWrite = host::posix::Rights::write;

struct UserRow {
  const char* name;
  InodeFacts file;
  uid_t user = kBob;
  std::vector<gid_t> groups = {};
  unsigned rights = kWrite;
  bool may = false;
};

TEST(AccessCheck, AUserMayWhatTheOwnerTheNamedEntryTheGroupClassOrTheOtherBitsGrant) {
  static const UserRow rows[] = {
      {.name = "the owner, whatever the mode",
       .file = {.owner = kBob, .mode = S_IFREG | 0000},
       .may = true},
      {.name = "an ACL that cannot be read lets nobody else",
       .file = {.owner = kOwner, .mode = S_IFREG | 0666, .acl_unreadable = true}},
      {.name = "no ACL, in the group, the group bits grant",
       .file = {.owner = kOwner, .group = kTeam, .mode = S_IFREG | 0660},
       .groups = {kTeam},
       .may = true},
      {.name = "no ACL, in the group, the group bits deny though the other bits grant",
       .file = {.owner = kOwner, .group = kTeam, .mode = S_IFREG | 0646},
       .groups = {kTeam}},
      {.name = "no ACL, not in the group, the other bits grant",
       .file = {.owner = kOwner, .group = kTeam, .mode = S_IFREG | 0606},
       .groups = {kOther},
       .may = true},
      {.name = "a named-user entry under the mask grants",
       .file = {.owner = kOwner,
                .mode = S_IFREG | 0660,
                .acl = acl({{.tag = kAclUser, .rights = 6, .id = kBob}}, 6)},
       .may = true},
      {.name = "a named-user entry the mask narrows",
       .file = {.owner = kOwner,
                .mode = S_IFREG | 0640,
                .acl = acl({{.tag = kAclUser, .rights = 6, .id = kBob}}, 4)}},
      {.name = "the owning group's entry grants",
       .file = {.owner = kOwner,
                .group = kTeam,
                .mode = S_IFREG | 0660,
                .acl = acl({{.tag = kAclGroupObj, .rights = 6}}, 6)},
       .groups = {kTeam},
       .may = true},
      {.name = "a named group's entry grants",
       .file = {.owner = kOwner,
                .group = kTeam,
                .mode = S_IFREG | 0660,
                .acl = acl({{.tag = kAclGroupObj, .rights = 4},
                            {.tag = kAclGroup, .rights = 6, .id = kOther}},
                           6)},
       .groups = {kTeam, kOther},
       .may = true},
      {.name = "a group entry matches but none grants: the other bits do not count",
       .file = {.owner = kOwner,
                .group = kTeam,
                .mode = S_IFREG | 0646,
                .acl = entries({{.tag = kAclUserObj, .rights = 6},
                                {.tag = kAclGroupObj, .rights = 4},
                                {.tag = kAclMask, .rights = 4},
                                {.tag = kAclOther, .rights = 6}})},
       .groups = {kTeam}},
      {.name = "no entry matches: the other bits grant",
       .file = {.owner = kOwner,
                .group = kTeam,
                .mode = S_IFREG | 0646,
                .acl = entries({{.tag = kAclUserObj, .rights = 6},
                                {.tag = kAclGroupObj, .rights = 4},
                                {.tag = kAclMask, .rights = 4},
                                {.tag = kAclOther, .rights = 6}})},
       .groups = {kOther},
       .may = true},
  };
  for (const UserRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(host::posix::user_may(row.file, row.user, row.groups, row.rights), row.may);
  }
}

const host::posix::Accounts& accounts() {
  static const host::posix::Accounts machine(
      "root:x:0:0::/root:/bin/sh\nbob:x:4002:4102::/:/bin/sh\ncarol:x:4003:4003::/:/bin/sh\n",
      "root:x:0:\nteam:x:4100:bob,carol\nalone:x:4101:root\nother:x:4102:\n");
  return machine;
}

struct EveryoneRow {
  const char* name;
  InodeFacts file;
  unsigned rights = kWrite;
  bool may = false;
};

TEST(AccessCheck, EveryUserMayOnlyWhatTheOtherBitsEveryNamedUserAndEveryGroupWithMembersGrant) {
  static const EveryoneRow rows[] = {
      {.name = "an ACL that cannot be read",
       .file = {.mode = S_IFREG | 0666, .acl_unreadable = true}},
      {.name = "the other bits deny", .file = {.group = kAlone, .mode = S_IFREG | 0664}},
      {.name = "no ACL, the group bits grant too",
       .file = {.group = kTeam, .mode = S_IFREG | 0666},
       .may = true},
      {.name = "no ACL, the group bits deny a group without other members",
       .file = {.group = kAlone, .mode = S_IFREG | 0646},
       .may = true},
      {.name = "no ACL, the group bits deny a group with members",
       .file = {.group = kTeam, .mode = S_IFREG | 0646}},
      {.name = "no ACL, the group bits deny a group the account files do not list",
       .file = {.group = 4999, .mode = S_IFREG | 0646}},
      {.name = "a named user the entry narrows",
       .file = {.owner = kOwner,
                .group = kAlone,
                .mode = S_IFREG | 0666,
                .acl = acl({{.tag = kAclUser, .rights = 4, .id = kBob}}, 6)}},
      {.name = "a named-user entry of the owner narrows nothing",
       .file = {.owner = kOwner,
                .group = kAlone,
                .mode = S_IFREG | 0666,
                .acl = entries({{.tag = kAclUserObj, .rights = 6},
                                {.tag = kAclUser, .rights = 4, .id = kOwner},
                                {.tag = kAclGroupObj, .rights = 6},
                                {.tag = kAclMask, .rights = 6},
                                {.tag = kAclOther, .rights = 6}})},
       .may = true},
      {.name = "the owning group's entry narrows a group with members",
       .file = {.group = kTeam,
                .mode = S_IFREG | 0646,
                .acl = entries({{.tag = kAclUserObj, .rights = 6},
                                {.tag = kAclGroupObj, .rights = 4},
                                {.tag = kAclMask, .rights = 4},
                                {.tag = kAclOther, .rights = 6}})}},
      {.name = "a named group's entry narrows a group with members",
       .file = {.group = kAlone,
                .mode = S_IFREG | 0666,
                .acl = entries({{.tag = kAclUserObj, .rights = 6},
                                {.tag = kAclGroupObj, .rights = 6},
                                {.tag = kAclGroup, .rights = 4, .id = kOther},
                                {.tag = kAclMask, .rights = 6},
                                {.tag = kAclOther, .rights = 6}})}},
      {.name = "entries narrow only groups without other members",
       .file = {.group = kAlone,
                .mode = S_IFREG | 0646,
                .acl = entries({{.tag = kAclUserObj, .rights = 6},
                                {.tag = kAclUser, .rights = 4, .id = 0},
                                {.tag = kAclGroupObj, .rights = 4},
                                {.tag = kAclMask, .rights = 4},
                                {.tag = kAclOther, .rights = 6}})},
       .may = true},
  };
  for (const EveryoneRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(host::posix::everyone_may(row.file, row.rights, accounts()), row.may);
  }
}

struct GrantedRow {
  const char* name;
  InodeFacts file;
  std::vector<uid_t> users = {};
  std::vector<gid_t> groups = {};
  bool other = false;
};

TEST(AccessCheck, TheGranteesAreTheNamedUsersTheGroupsAndTheOtherBitsThatGrant) {
  static const GrantedRow rows[] = {
      {.name = "an ACL that cannot be read counts as every user",
       .file = {.mode = S_IFREG | 0600, .acl_unreadable = true},
       .other = true},
      {.name = "no ACL, the group bits and the other bits",
       .file = {.group = kTeam, .mode = S_IFREG | 0622},
       .groups = {kTeam},
       .other = true},
      {.name = "no ACL, nothing but the owner", .file = {.group = kTeam, .mode = S_IFREG | 0644}},
      {.name = "an ACL: entries under the mask, root's named entry left out",
       .file = {.owner = kOwner,
                .group = kTeam,
                .mode = S_IFREG | 0660,
                .acl = acl({{.tag = kAclUser, .rights = 6, .id = kBob},
                            {.tag = kAclUser, .rights = 6, .id = 0},
                            {.tag = kAclUser, .rights = 4, .id = 4003},
                            {.tag = kAclGroupObj, .rights = 6},
                            {.tag = kAclGroup, .rights = 6, .id = kOther}},
                           6)},
       .users = {kBob},
       .groups = {kTeam, kOther}},
      {.name = "an ACL whose mask takes the right from every entry",
       .file = {.owner = kOwner,
                .group = kTeam,
                .mode = S_IFREG | 0640,
                .acl = acl({{.tag = kAclUser, .rights = 6, .id = kBob},
                            {.tag = kAclGroupObj, .rights = 6}},
                           4)}},
  };
  for (const GrantedRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Grantees who = host::posix::granted(row.file, kWrite);
    EXPECT_EQ(who.users, row.users);
    EXPECT_EQ(who.groups, row.groups);
    EXPECT_EQ(who.other, row.other);
  }
}

}  // namespace
