// The kernel's access algorithm on what a walk saw of a file: one row per branch of each
// question, the file's facts written out with designated initialisers.
#include "host/posix/access_check.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix/accounts.h"
#include "support/needs.h"
#include "support/temp_dir.h"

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
// The numbers of these users and groups stand again as plain digits in the text that accounts()
// parses and in the setfacl entries of the kernel test, so a change here has to be made there too.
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
  // The list was passed by value, so the caller's own copy stays as it was. No entry for the
  // owning group is added: a row that needs one has to pass it among the given entries.
  entries.insert(entries.begin(), {.tag = kAclUserObj, .rights = 6});
  entries.push_back({.tag = kAclMask, .rights = mask});
  entries.push_back({.tag = kAclOther, .rights = 0});
  return entries;
}

// An entry's rights are written like one digit of a mode, 4 for read and 2 for write, so 6
// includes this right and 4 lacks it.
constexpr unsigned kWrite = host::posix::Rights::write;

// The defaults are bob in no group, asking to write and being refused, so a row names only what
// differs from that. A row without `.may` therefore expects a refusal.
struct UserRow {
  const char* name;
  InodeFacts file;
  uid_t user = kBob;
  std::vector<gid_t> groups = {};
  unsigned rights = kWrite;
  bool may = false;
};

// The rows go from the owner to an unreadable ACL, then to plain mode bits, then to a readable
// ACL. Once the owning group or an entry matches the user, the other bits no longer count, even
// when they would grant more.
TEST(AccessCheck, AUserMayWhatTheOwnerTheNamedEntryTheGroupClassOrTheOtherBitsGrant) {
  // For the entry the mask narrows, 6 & 4 leaves 4, which is read alone, so the write is refused.
  // The last two rows share one ACL and differ only in bob's groups: kTeam matches the owning
  // group's entry with 4 and is refused, while kOther matches nothing and falls through to the
  // other entry's 6.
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
    // The rows share one assertion, so the trace is what tells in a failure message which of them
    // broke.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(host::posix::user_may(row.file, row.user, row.groups, row.rights), row.may);
  }
}

// Built on the first call and shared by the tests that ask about every user. It is parsed from
// fixed text, so the answers do not depend on the accounts of the machine that runs the tests.
const host::posix::Accounts& accounts() {
  // The first text has the form of the passwd file and the second that of the group file. Group
  // 4102 lists no member there; bob belongs to it only through the fourth field of his passwd
  // line. A row that counts kOther as a group with members therefore rests on primary groups being
  // counted as well.
  static const host::posix::Accounts machine(
      "root:x:0:0::/root:/bin/sh\nbob:x:4002:4102::/:/bin/sh\ncarol:x:4003:4003::/:/bin/sh\n",
      "root:x:0:\nteam:x:4100:bob,carol\nalone:x:4101:root\nother:x:4102:\n");
  return machine;
}

// There is no user and no group list here, since the question covers all users at once; who
// belongs to a group comes from accounts() instead.
struct EveryoneRow {
  const char* name;
  InodeFacts file;
  unsigned rights = kWrite;
  bool may = false;
};

// The answer is yes only if no user but root and the owner can be refused. Having the other bits
// grant the right is not enough, because a named user or a group member is judged by an entry or
// by the group bits and may get less.
TEST(AccessCheck, EveryUserMayOnlyWhatTheOtherBitsEveryNamedUserAndEveryGroupWithMembersGrant) {
  // Mode 0646 shows the part the members play: with kAlone the group digit 4 refuses only root's
  // group, so the answer stays yes, but with kTeam it refuses bob and carol. Group 4999 is in
  // neither account text, so its members are unknown and it counts as one that has some. Entries
  // that name root or the owner narrow nothing.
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
    // The accounts decide whether a group that lacks the right matters: one with no member besides
    // root is passed over.
    EXPECT_EQ(host::posix::everyone_may(row.file, row.rights, accounts()), row.may);
  }
}

// A row that leaves out all three results expects that nobody besides the owner is granted the
// right.
struct GrantedRow {
  const char* name;
  InodeFacts file;
  std::vector<uid_t> users = {};
  std::vector<gid_t> groups = {};
  // Also true when the ACL cannot be read although the group-class bits grant the right, since any
  // user might then be named in it.
  bool other = false;
};

TEST(AccessCheck, TheGranteesAreTheNamedUsersTheGroupsAndTheOtherBitsThatGrant) {
  // In the fourth row the mask is 6, so bob keeps 6 & 6 = 6 and is listed, while user 4003 has 4
  // and is not. In the last row the mask 4 cuts both entries from 6 to 4, which leaves nobody.
  static const GrantedRow rows[] = {
      {.name = "an ACL that cannot be read, the group-class bits granting, counts as every user",
       .file = {.mode = S_IFREG | 0620, .acl_unreadable = true},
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
    // Vectors are equal only with the same elements in the same order, so the owning group has to
    // come before the named one, and neither may appear twice.
    EXPECT_EQ(who.groups, row.groups);
    EXPECT_EQ(who.other, row.other);
  }
}

// The facts of a file whose ACL (none where `list` is empty) is read when an answer first
// needs it, each reading counted in `reads`.
InodeFacts read_when_needed(uid_t owner, gid_t group, mode_t mode, std::vector<AclEntry> list,
                            bool unreadable, int& reads) {
  // The ACL fields stay at their defaults here, so code that looks at them without calling the
  // reader sees a file with no ACL.
  InodeFacts file{.owner = owner, .group = group, .mode = S_IFREG | mode};
  // The list and the flag are captured by value, so they outlive this call. The counter is
  // captured by reference and must live as long as the returned facts. The reader fills in facts
  // it receives as const, which works because those two fields may be changed even in a const
  // object.
  file.read_acl = [list, unreadable, &reads](const InodeFacts& facts) {
    ++reads;
    facts.acl = list;
    facts.acl_unreadable = unreadable;
  };
  return file;
}

// A row of a question asked of a file whose ACL is read only when needed: the answer, and
// whether the ACL had to be read for it.
struct LazyRow {
  const char* name;
  mode_t mode;
  // Empty means that the file has no ACL. The mode alone does not show this, so a row without an
  // ACL can still expect one reading.
  std::vector<AclEntry> acl = {};
  // kTeam has bob and carol as members in accounts(); rows about every user change this to kAlone
  // where the owning group's bits must not settle the answer by themselves.
  gid_t group = kTeam;
  std::vector<gid_t> groups = {};  // bob's
  bool unreadable = false;
  bool may = false;
  // Compared as an exact count, 1 or 0, so reading the ACL a second time for the same answer fails
  // the row too.
  bool read = false;
};

// An ACL as setfacl leaves it: the owner's rw-, the group's entry, the named entries, the mask
// the mode's group-class bits hold, and the other bits.
std::vector<AclEntry> set_acl(mode_t mode, std::uint16_t owning_group,
                              std::vector<AclEntry> named) {
  // The owner's entry is 6 whatever the mode's owner digit says; the modes passed in by the rows
  // all have 6 there.
  std::vector<AclEntry> list{{.tag = kAclUserObj, .rights = 6}};
  list.insert(list.end(), named.begin(), named.end());
  list.push_back({.tag = kAclGroupObj, .rights = owning_group});
  // On a file with an ACL the middle digit of the mode is the mask. For 0646 this takes 0646 >> 3
  // = 064, and 064 & 7 = 4, while the other entry below gets 0646 & 7 = 6. The casts are needed
  // because a braced initialiser does not accept a narrowing from a wider integer type.
  list.push_back({.tag = kAclMask, .rights = static_cast<std::uint16_t>((mode >> 3) & 7)});
  list.push_back({.tag = kAclOther, .rights = static_cast<std::uint16_t>(mode & 7)});
  return list;
}

AclEntry named_user(uid_t user, std::uint16_t rights) {
  return {.tag = kAclUser, .rights = rights, .id = user};
}

AclEntry named_group(gid_t group, std::uint16_t rights) {
  return {.tag = kAclGroup, .rights = rights, .id = group};
}

// Every entry but the owner's and the other one is cut by the mask, which the group-class bits
// show. If those bits and the other bits both lack the right, no entry can grant it. If the
// group-class bits are all clear, the kernel skips the ACL and uses the other bits for whoever is
// not in the owning group.
TEST(AccessCheck, AUsersWriteReadsTheAclOnlyWhereItCanChangeTheAnswer) {
  // In the first row bob's entry 6 under the mask 4 gives 4, so the refusal is certain without a
  // reading. With 0646 and bob outside kTeam the reading is needed: an entry that matches him
  // refuses the write, but with no match the other digit 6 grants it. With 0606 the answer is yes
  // with no reading, although an entry names him with 0.
  static const LazyRow rows[] = {
      {.name = "the group-class and the other bits lack it: no entry can grant it",
       .mode = 0644,
       .acl = set_acl(0644, 4, {named_user(kBob, 6)})},
      {.name = "the other bits grant it, bob of the owning group: its class holds him",
       .mode = 0646,
       .acl = set_acl(0646, 4, {}),
       .groups = {kTeam}},
      {.name = "the other bits grant it, the group-class bits lack it, bob named without it",
       .mode = 0646,
       .acl = set_acl(0646, 4, {named_user(kBob, 4)}),
       .groups = {kOther},
       .read = true},
      {.name = "the other bits grant it, the group-class bits lack it, bob's named group holds him",
       .mode = 0646,
       .acl = set_acl(0646, 4, {named_group(kOther, 6)}),
       .groups = {kOther},
       .read = true},
      {.name = "the other bits grant it, the group-class bits lack it, no entry matches bob",
       .mode = 0646,
       .acl = set_acl(0646, 4, {named_user(4003, 4)}),
       .groups = {kOther},
       .may = true,
       .read = true},
      {.name = "the other bits grant it, the group-class bits lack it, no ACL",
       .mode = 0646,
       .groups = {kOther},
       .may = true,
       .read = true},
      {.name = "the other bits grant it, the group-class bits lack it, the ACL cannot be read",
       .mode = 0646,
       .groups = {kOther},
       .unreadable = true,
       .read = true},
      {.name = "the group-class bits all clear: the kernel asks no ACL, bob named gets the other "
               "bits",
       .mode = 0606,
       .acl = set_acl(0606, 0, {named_user(kBob, 0)}),
       .groups = {kOther},
       .may = true},
      {.name = "the group-class bits grant it, bob named without it",
       .mode = 0666,
       .acl = set_acl(0666, 6, {named_user(kBob, 4)}),
       .read = true},
      {.name = "the group-class bits grant it, the other bits lack it, bob's named group grants it",
       .mode = 0660,
       .acl = set_acl(0660, 4, {named_group(kOther, 6)}),
       .groups = {kOther},
       .may = true,
       .read = true},
      {.name = "the group-class bits grant it, the owning group's own entry lacks it",
       .mode = 0660,
       .acl = set_acl(0660, 4, {named_group(kOther, 6)}),
       .groups = {kTeam},
       .read = true},
      {.name = "the group-class bits grant it, the ACL cannot be read",
       .mode = 0666,
       .unreadable = true,
       .read = true},
  };
  for (const LazyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts again at 0 for each row, and is declared before the facts because their reader keeps
    // a reference to it.
    int reads = 0;
    const InodeFacts file =
        read_when_needed(kOwner, row.group, row.mode, row.acl, row.unreadable, reads);
    EXPECT_EQ(host::posix::user_may(file, kBob, row.groups, kWrite), row.may);
    EXPECT_EQ(reads, row.read ? 1 : 0);
    // The same answer from the ACL given whole, where the kernel would ask it.
    const InodeFacts whole{.owner = kOwner,
                           .group = row.group,
                           .mode = S_IFREG | row.mode,
                           .acl = (row.mode & 070) != 0 ? row.acl : std::vector<AclEntry>{},
                           .acl_unreadable = row.unreadable};
    // These facts have no reader, so the answer must come from the fields as given. For mode 0606,
    // 0606 & 070 is 0 and the row's entries are dropped, which leaves the other digit 6 to grant
    // the write, as in the lazy case.
    EXPECT_EQ(host::posix::user_may(whole, kBob, row.groups, kWrite), row.may);
  }
  // The user's groups are looked up only where the owning group or an entry could decide.
  struct GroupsRow {
    const char* name;
    mode_t mode;
    // Whether the look-up of the user's groups is expected to run at all.
    bool asked;
    bool may;
  };
  // None of these files has an ACL, so only membership of kTeam could matter. With 0666 and 0644
  // the group and other digits agree on writing, and membership changes nothing. With 0660 and
  // 0646 they differ, so the groups are asked for; bob is not in kTeam and gets the other digit, 0
  // or 6.
  static const GroupsRow asks[] = {
      {"the group-class and the other bits grant it, no ACL", 0666, false, true},
      {"the group-class and the other bits lack it", 0644, false, false},
      {"only the group-class bits grant it, no ACL", 0660, true, false},
      {"only the other bits grant it, no ACL", 0646, true, true},
  };
  for (const GroupsRow& row : asks) {
    SCOPED_TRACE(row.name);
    int reads = 0;
    int asked = 0;
    const InodeFacts file = read_when_needed(kOwner, kTeam, row.mode, {}, false, reads);
    // Passed in place of a ready list, so the look-up runs only if the answer calls for it. The
    // count lets the test see whether it ran, and a second call for the same answer would fail the
    // row.
    const host::posix::GroupsOf groups = [&] {
      ++asked;
      return std::vector<gid_t>{kOther};
    };
    EXPECT_EQ(host::posix::user_may(file, kBob, groups, kWrite), row.may);
    EXPECT_EQ(asked, row.asked ? 1 : 0);
  }
  // The owner may, whatever the ACL says, without reading it.
  int reads = 0;
  // The mode gives the owner no bits at all and the ACL would come back unreadable, so nothing but
  // bob's ownership can make the answer yes.
  const InodeFacts own = read_when_needed(kBob, kTeam, 0060, {}, true, reads);
  EXPECT_TRUE(host::posix::user_may(own, kBob, {kOther}, kWrite));
  EXPECT_EQ(reads, 0);
}

// Two things settle the answer without a reading: other bits that lack the right, and group-class
// bits that lack it while the owning group has members who are thereby refused. Otherwise an entry
// could still name a user with less, and the ACL has to be read unless the group-class bits are
// all clear.
TEST(AccessCheck, EveryUsersWriteReadsTheAclOnlyWhereItCanChangeTheAnswer) {
  // In the first row 0666 & ~02 is 0664, so the other digit 4 refuses at once. With 0646 and
  // kTeam, bob and carol are refused by the digit 4 whatever the ACL holds. With 0646 and kAlone
  // only root is in the group, so the ACL decides: bob named with 4 makes it no, and no ACL makes
  // it yes.
  static const LazyRow rows[] = {
      {.name = "the other bits lack it", .mode = 0666 & ~02, .group = kAlone},
      {.name = "the group-class bits lack it for an owning group with members",
       .mode = 0646,
       .acl = set_acl(0646, 4, {named_user(kBob, 6)})},
      {.name = "the group-class bits lack it, the owning group has no other member, bob named",
       .mode = 0646,
       .acl = set_acl(0646, 4, {named_user(kBob, 4)}),
       .group = kAlone,
       .read = true},
      {.name = "the group-class bits lack it, the owning group has no other member, no ACL",
       .mode = 0646,
       .group = kAlone,
       .may = true,
       .read = true},
      {.name = "the group-class bits all clear: the kernel asks no ACL",
       .mode = 0606,
       .acl = set_acl(0606, 0, {named_user(kBob, 0)}),
       .group = kAlone,
       .may = true},
      {.name = "the group-class bits grant it, bob named without it",
       .mode = 0666,
       .acl = set_acl(0666, 6, {named_user(kBob, 4)}),
       .group = kAlone,
       .read = true},
      {.name = "the group-class bits grant it, no ACL",
       .mode = 0666,
       .group = kAlone,
       .may = true,
       .read = true},
      {.name = "the group-class bits grant it, the ACL cannot be read",
       .mode = 0666,
       .group = kAlone,
       .unreadable = true,
       .read = true},
  };
  for (const LazyRow& row : rows) {
    SCOPED_TRACE(row.name);
    int reads = 0;
    const InodeFacts file =
        read_when_needed(kOwner, row.group, row.mode, row.acl, row.unreadable, reads);
    EXPECT_EQ(host::posix::everyone_may(file, kWrite, accounts()), row.may);
    EXPECT_EQ(reads, row.read ? 1 : 0);
  }
}

struct LazyGranteesRow {
  const char* name;
  mode_t mode;
  std::vector<AclEntry> acl = {};
  bool unreadable = false;
  // A row that leaves this out expects no grantee besides the owner.
  Grantees who = {};
  bool read = false;
};

// The mask bounds the owning group's and the named entries alike, so group-class bits without the
// right mean that no entry grants it, and the other bits alone complete the answer.
TEST(AccessCheck, TheWritersReadTheAclOnlyWhereTheGroupClassBitsGrantTheRight) {
  // In the third row the mask is 6: bob's 6 and the owning group's 6 keep the write, and kOther's
  // 4 never had it. In the last row the other digit is 0, yet `other` is expected to be true,
  // because an unreadable ACL might name anyone.
  static const LazyGranteesRow rows[] = {
      {.name = "the group-class bits lack it: the owner and the other bits are all",
       .mode = 0646,
       .acl = set_acl(0646, 4, {named_user(kBob, 6)}),
       .who = {.users = {}, .groups = {}, .other = true}},
      {.name = "the group-class bits lack it, an ACL that could not be read changes nothing",
       .mode = 0644,
       .unreadable = true},
      {.name = "the group-class bits grant it: the entries under the mask",
       .mode = 0660,
       .acl = set_acl(0660, 6, {named_user(kBob, 6), named_group(kOther, 4)}),
       .who = {.users = {kBob}, .groups = {kTeam}, .other = false},
       .read = true},
      {.name = "the group-class bits grant it, no ACL: the owning group",
       .mode = 0664,
       .who = {.users = {}, .groups = {kTeam}, .other = false},
       .read = true},
      {.name = "the group-class bits grant it, an ACL that could not be read: every user",
       .mode = 0660,
       .unreadable = true,
       .who = {.users = {}, .groups = {}, .other = true},
       .read = true},
  };
  for (const LazyGranteesRow& row : rows) {
    SCOPED_TRACE(row.name);
    int reads = 0;
    const InodeFacts file =
        read_when_needed(kOwner, kTeam, row.mode, row.acl, row.unreadable, reads);
    const Grantees who = host::posix::granted(file, kWrite);
    EXPECT_EQ(who.users, row.who.users);
    EXPECT_EQ(who.groups, row.who.groups);
    EXPECT_EQ(who.other, row.who.other);
    EXPECT_EQ(reads, row.read ? 1 : 0);
  }
}

// The kernel's own answer: whether `user`, with exactly `groups` (the first its group), may
// open the file at `path` for `mode` (R_OK, W_OK).
bool kernel_lets(const std::string& path, uid_t user, const std::vector<gid_t>& groups, int mode) {
  // The identity is changed in a child process, because the change cannot be undone there and the
  // test runner has to stay root for the rows that follow.
  const pid_t child = ::fork();
  if (child == 0) {
    // With no groups given, the child still needs a primary group; 4199 is not used by any file or
    // entry in these tests, so it matches nothing.
    const gid_t group = groups.empty() ? 4199 : groups.front();
    // The order matters: the groups go first and the user last, because a process that has given
    // up root may no longer change its groups. All three user ids are set since access() judges by
    // the real one. If any step fails, the child exits with 1, just as when the kernel refuses.
    const bool may = ::setgroups(groups.size(), groups.data()) == 0 &&
                     ::setresgid(group, group, group) == 0 && ::setresuid(user, user, user) == 0 &&
                     ::access(path.c_str(), mode) == 0;
    ::_exit(may ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all give false, the same as a
  // refusal.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The rows fill this by position, so the order of the fields matters, and `may` has no default:
// each row states its answer.
struct KernelRow {
  const char* name;
  mode_t mode;
  const char* acl;  // setfacl's entries, the mask written out; "" for none
  std::vector<gid_t> groups;
  unsigned rights = kWrite;
  bool may;
};

// A file owned by kOwner and kTeam with a real ACL: what the walk's facts answer for bob is what
// the kernel answers for a process of bob's, the ACL read or not.
TEST(AccessCheck, AUsersAnswerIsTheKernelsOnAFileWithARealAcl) {
  // Root is needed to give the files to another owner and to take on bob's identity in the child.
  SKIP_IF_MISSING(support::missing_root("files of other users with access lists"));
  SKIP_IF_MISSING(support::missing_tool("setfacl"));
  // Each row's mask equals the middle digit of its mode, for example m::r-- with 0644 and m::rw-
  // with 0660. In the entries 4002 is bob and 4102 is kOther, while 4003 stands for someone else.
  // Where no g:: entry is written, the owning group keeps the rights that chmod gave it.
  static const KernelRow rows[] = {
      {"the group-class and other bits lack it, bob named with it",
       0644,
       "u:4002:rw-,m::r--",
       {kOther},
       kWrite,
       false},
      {"the other bits grant it, bob of the owning group",
       0646,
       "u:4003:rw-,m::r--",
       {kTeam},
       kWrite,
       false},
      {"the other bits grant it, bob named without it",
       0646,
       "u:4002:r--,m::r--",
       {kOther},
       kWrite,
       false},
      {"the other bits grant it, bob's named group without it",
       0646,
       "g:4102:rw-,m::r--",
       {kOther},
       kWrite,
       false},
      {"the other bits grant it, no entry for bob",
       0646,
       "u:4003:r--,m::r--",
       {kOther},
       kWrite,
       true},
      {"the other bits grant it, no ACL", 0646, "", {kOther}, kWrite, true},
      {"the group-class bits clear: bob named gets the other bits",
       0606,
       "u:4002:---,m::---",
       {kOther},
       kWrite,
       true},
      {"the group-class bits clear: bob's named group gets the other bits",
       0606,
       "g:4102:---,m::---",
       {kOther},
       kWrite,
       true},
      {"the group-class bits grant it, bob named without it",
       0666,
       "u:4002:r--,m::rw-",
       {kOther},
       kWrite,
       false},
      {"the group-class bits grant it to bob's named group",
       0660,
       "g::r--,g:4102:rw-,m::rw-",
       {kOther},
       kWrite,
       true},
      {"the group-class bits grant it, the owning group's entry does not",
       0660,
       "g::r--,g:4102:rw-,m::rw-",
       {kTeam},
       kWrite,
       false},
      {"bob named with read under the mask",
       0640,
       "u:4002:rw-,m::r--",
       {kOther},
       host::posix::Rights::read,
       true},
  };
  const support::TempDir directory;
  int number = 0;
  for (const KernelRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new file, f1, f2 and so on, so no entry of an earlier ACL is left on it. The
    // number is raised only here, and the next line uses it again.
    const std::string path = directory / ("f" + std::to_string(++number));
    directory.write("f" + std::to_string(number), "x");
    ASSERT_EQ(::chown(path.c_str(), kOwner, kTeam), 0);
    // This has to come before setfacl: on a file that already has an ACL, chmod would overwrite
    // the mask entry with the group digit.
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    if (*row.acl != '\0') {
      // The option -n keeps setfacl from working out a mask of its own, which would widen the one
      // the row gives.
      const std::string command = std::string("setfacl -n -m ") + row.acl + " " + path;
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const int mode = row.rights == kWrite ? W_OK : R_OK;
    EXPECT_EQ(kernel_lets(path, kBob, row.groups, mode), row.may);
    // O_PATH gives a descriptor that refers to the file without opening it for reading or writing,
    // which is enough for fstat.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // setfacl puts the mask into the mode's group digit, so this confirms that the row's mode
    // still describes the file after its ACL was set.
    EXPECT_EQ(info.st_mode & 07777, row.mode);
    // Both this answer and the kernel's are held to the same expected value, so a row passes only
    // if the two agree. The descriptor is closed only after the answer, since the facts were built
    // from it.
    EXPECT_EQ(host::posix::user_may(host::posix::facts_of(fd, info), kBob, row.groups, row.rights),
              row.may);
    ::close(fd);
  }
}

}  // namespace
