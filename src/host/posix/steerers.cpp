#include "host/posix/steerers.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "host/posix/accounts.h"
#include "host/posix/mounts.h"
#include "host/posix/system_files.h"

namespace host::posix {
namespace {

const Accounts& accounts() {
  return Accounts::of_machine();
}

// One user, left unnamed: the account files are read for the name only when a refusal tells
// it (see named).
Steerer user_steerer(uid_t user, std::string through) {
  return {std::move(through), "", {user}, false, {}};
}

// The steerer in words, for a refusal.
std::string named(const Steerer& steerer) {
  if (!steerer.who.empty() || steerer.users.size() != 1) return steerer.who;
  return "user " + accounts().user_name(steerer.users.front());
}

Steerer everyone_steerer(std::string through) {
  return {std::move(through), "every user", {}, true, {}};
}

// A group steers as its real members but root and the run's user; one without other members
// steers nothing, one the account files do not list counts as every user.
std::optional<Steerer> group_steerer(gid_t group, std::string through) {
  const std::string name = "group " + accounts().group_name(group);
  const std::optional<std::vector<uid_t>> members = accounts().members(group);
  if (!members) return Steerer{std::move(through), name + " (members unknown)", {}, true, {}};
  Steerer steerer{std::move(through), name, {}, false, {}};
  std::string names;
  for (const uid_t member : *members) {
    if (is_run_user_or_root(member)) continue;
    steerer.users.push_back(member);
    names += (names.empty() ? "" : ", ") + accounts().user_name(member);
  }
  if (steerer.users.empty()) return std::nullopt;
  steerer.who += " (" + names + ")";
  return steerer;
}

bool everyone_steers(const Steering& steering) {
  return std::any_of(steering.steerers.begin(), steering.steerers.end(),
                     [](const Steerer& known) { return known.everyone; });
}

// Once every user steers, no one joining adds anything.
void join(Steerer steerer, const Trail& trail, Steering& steering) {
  steerer.after = trail;
  for (const Steerer& known : steering.steerers) {
    if (known.everyone || (known.users == steerer.users && !steerer.everyone)) return;
  }
  steering.steerers.push_back(std::move(steerer));
}

// What a steerer joins through: a path and the words after it, spelled out only as one joins.
struct Through {
  NamedPath path;
  const char* words;
  std::string text() const { return path.spelled() + words; }
};

// Everyone the file's ACL or mode grants `rights`, and its owner, join the steerers. Where the
// other bits grant them, every user joins, and no one after them adds anything (nor needs the
// ACL read or the account files).
void join_grantees(const InodeFacts& facts, unsigned rights, const Through& through,
                   const Trail& trail, Steering& steering) {
  if (everyone_steers(steering)) return;
  if (!is_run_user_or_root(facts.owner)) {
    join(user_steerer(facts.owner, through.text()), trail, steering);
  }
  if (others_may(facts, rights)) {
    join(everyone_steerer(through.text()), trail, steering);
    return;
  }
  const Grantees who = granted(facts, rights);
  if (who.other) join(everyone_steerer(through.text()), trail, steering);
  for (const uid_t user : who.users) join(user_steerer(user, through.text()), trail, steering);
  for (const gid_t group : who.groups) {
    if (std::optional<Steerer> steerer = group_steerer(group, through.text())) {
      join(std::move(*steerer), trail, steering);
    }
  }
}

// Whether a walk that has passed `trail` is still on the steerer's own.
bool on_trail(const Steerer& steerer, const Trail& trail) {
  return trail.size() <= steerer.after.size() &&
         std::equal(trail.begin(), trail.end(), steerer.after.begin());
}

// The account files are read only where a group's members or a user's groups decide.
bool may(const Steerer& steerer, const InodeFacts& facts, unsigned rights) {
  if (steerer.everyone) {
    return everyone_may(facts, rights, [](gid_t group) { return accounts().members(group); });
  }
  return std::all_of(steerer.users.begin(), steerer.users.end(), [&](std::uint32_t user) {
    return user_may(
        facts, user, [user] { return accounts().groups_of(user); }, rights);
  });
}

std::string verb_of(unsigned rights) {
  if (rights == (Rights::read | Rights::write)) return "read and write";
  if (rights == Rights::write) return "write";
  if (rights == Rights::read) return "read";
  return "search";
}

// Every steerer so far may do `rights` on the file at `path` (the run's own user aside: what
// it may not do fails by itself, acting for nobody); else the first who may not is the refusal.
// Whether the run's user may is asked, of the kernel, only where a steerer may not.
bool check(int fd, const InodeFacts& facts, unsigned rights, const std::string& object,
           const Trail* trail, Steering& steering) {
  for (const Steerer& steerer : steering.steerers) {
    if ((trail != nullptr && on_trail(steerer, *trail)) || may(steerer, facts, rights)) continue;
    if (!run_user_may(fd, rights)) return true;
    if (steering.refusal.empty()) {
      steering.refusal = steerer.through + " " + named(steerer) + ", who may not " +
                         verb_of(rights) + " " + object;
    }
    return false;
  }
  return true;
}

// Where the kernel lets only a file's owner, or whoever may read and write it, give it another
// name, a second name was made by someone who could do all the run does to it anyway.
bool links_protected() {
  static const bool protected_links = [] {
    const std::string setting = contents_of("/proc/sys/fs/protected_hardlinks");
    return setting == "1\n" || setting == "1";
  }();
  return protected_links;
}

// A name of a file with other names is one that whoever may make names in its directory could
// have made (a sticky directory too, where only the names already there are their owners').
void join_linkers(const struct stat& info, const NamedPath& path, int directory, const Trail& trail,
                  Steering& steering) {
  if (S_ISDIR(info.st_mode) || info.st_nlink <= 1) return;
  if (S_ISREG(info.st_mode) && links_protected()) return;
  struct stat holder {};
  const Through through{path, " has other names; its directory may be changed by"};
  if (::fstat(directory, &holder) != 0) {
    join(everyone_steerer(through.text()), trail, steering);
    return;
  }
  join_grantees(facts_of(directory, holder), Rights::write | Rights::search, through, trail,
                steering);
}

// Whether anyone but the run's user and root may make names in the directory, sticky or not:
// its owner, every user where the other bits let them, else whoever its ACL or its group names.
bool others_make_names(const InodeFacts& directory) {
  const unsigned rights = Rights::write | Rights::search;
  if (!is_run_user_or_root(directory.owner) || others_may(directory, rights)) return true;
  const Grantees who = granted(directory, rights);
  if (who.other || !who.users.empty()) return true;
  return std::any_of(who.groups.begin(), who.groups.end(),
                     [](gid_t group) { return group_steerer(group, "").has_value(); });
}

}  // namespace

Passage pass_directory(int fd, const struct stat& info, const std::string& path, dev_t device,
                       Trail& trail, Steering& steering) {
  const InodeFacts facts = facts_of(fd, info);
  trail.emplace_back(info.st_dev, info.st_ino);
  Passage passage;
  passage.closed = !others_make_names(facts);
  if (!check(fd, facts, Rights::search, path, &trail, steering)) {
    passage.searched = false;
    return passage;
  }
  if (device != 0 && info.st_dev != device) {
    if (const std::optional<uid_t> mounter = mounter_of(fd, info, path)) {
      const std::string through = path + " is a file system mounted by";
      join(*mounter == static_cast<uid_t>(-1) ? everyone_steerer(through)
                                              : user_steerer(*mounter, through),
           trail, steering);
    }
  }
  const Through through{NamedPath{path}, " may be changed by"};
  if ((info.st_mode & S_ISVTX) != 0) {
    if (!is_run_user_or_root(info.st_uid)) {
      join(user_steerer(info.st_uid, through.text()), trail, steering);
    }
    return passage;
  }
  join_grantees(facts, Rights::write | Rights::search, through, trail, steering);
  return passage;
}

void pass_link(const struct stat& info, const std::string& path, int directory, const Trail& trail,
               Steering& steering) {
  if (!is_run_user_or_root(info.st_uid)) {
    join(user_steerer(info.st_uid, "the link " + path + " is owned by"), trail, steering);
  }
  join_linkers(info, NamedPath{path}, directory, trail, steering);
}

bool reach_file(int fd, const struct stat& info, const NamedPath& path, int directory,
                unsigned rights, const Trail& trail, Steering& steering) {
  join_linkers(info, path, directory, trail, steering);
  // The terminal device (/dev/tty) opens the terminal of whoever opens it: a steerer's own
  // opening reaches theirs, never the run's, which is a root-only file to each of them.
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(5, 0)) {
    const InodeFacts runs_terminal{0, 0, S_IFCHR | 0600, {}, false};
    return check(fd, runs_terminal, rights, "the run's terminal", nullptr, steering);
  }
  return check(fd, facts_of(fd, info), rights, "it", nullptr, steering);
}

void add_writers(int fd, const struct stat& info, const NamedPath& path, const Trail& trail,
                 Steering& steering) {
  join_grantees(facts_of(fd, info), Rights::write, Through{path, " may be written by"}, trail,
                steering);
}

}  // namespace host::posix
