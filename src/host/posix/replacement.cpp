#include "host/posix/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "host/posix/errors.h"
#include "host/posix/metadata.h"
#include "host/posix/path_walk.h"
#include "host/posix/retry.h"
#include "host/posix/signals.h"
#include "host/posix/target_opening.h"
#include "host/shared/temporary_name.h"
#include "rules/ascii.h"

namespace host::posix {
namespace {

constexpr int kNameAttempts = 16;
// What begin answers for a file to be written in place: no replacement, and no failure.
const Result<std::optional<Handle>> kInPlace{std::nullopt, {}};

Result<std::optional<Handle>> failed(int error) {
  return {std::nullopt, fault_from_errno(error)};
}

// Errors of a hard link that say the file system has none (FAT, exFAT): the replacement then
// takes the plain rename. Any other error fails the run with the target untouched.
bool no_hard_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK ||
         error == EXDEV;
}

// The spelling under which the directory stores the target, named `name` in another letter
// case: a file system that finds names in any case (FAT, exFAT) finds `TARGET.TXT` stored as
// `Target.txt`, and a rename over it stores the name it is given. Such a file system lists no
// entry spelt `name` and one in another case; its drivers through FUSE give each spelling a
// number of its own, so the entry is known by its name and kind. `name` when there is none.
std::string stored_spelling(int directory, const std::string& name, const struct statx& file) {
  const int listing =
      again([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing < 0) return name;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return name;
  }
  std::vector<std::string> spellings;
  bool listed = false;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string candidate = entry->d_name;
    listed = listed || candidate == name;
    if (candidate != name && rules::same_ignoring_case(candidate, name))
      spellings.push_back(candidate);
  }
  ::closedir(entries);
  if (listed || spellings.size() != 1) return name;
  struct statx info {};
  const bool same_kind = status_of(directory, spellings.front(), info) &&
                         (info.stx_mode & S_IFMT) == (file.stx_mode & S_IFMT);
  return same_kind ? spellings.front() : name;
}

// What a name in a directory holds, against a file whose status is known: that file, another
// file, nothing, or what a look that failed for another reason (an I/O error) cannot tell. The
// look asks the server of a network file system (a status the client kept from before a failed
// rename may show a name that the server has already marked for removal).
enum class Named { file, other, none, unknown };

Named named(int directory, const std::string& name, const struct statx& file) {
  struct statx info {};
  if (again([&] {
        return ::statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                       kStatusFields, &info);
      }) == 0) {
    return same_file(info, file) ? Named::file : Named::other;
  }
  return errno == ENOENT || errno == ENOTDIR ? Named::none : Named::unknown;
}

// Whether `name` opens as `file`: an SMB server keeps a name it has marked
// for removal (a client's removal of a file another handle holds open) until the last handle
// goes, shows its status, and refuses to open it. Such a name is not the old file's to keep.
bool opens_as(int directory, const std::string& name, const struct statx& file) {
  const int fd = again([&] {
    return ::openat(directory, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return false;
  struct statx info {};
  const bool same = status_of(fd, info) && same_file(info, file);
  ::close(fd);
  return same;
}

// A path-only descriptor of `name` when it holds `file`: it keeps the file known (its number
// cannot go to another) while the run holds no other descriptor of it, and opens nothing on
// a server. -1 otherwise.
int path_only(int directory, const std::string& name, const struct statx& file) {
  const int fd =
      again([&] { return ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return -1;
  struct statx info {};
  if (status_of(fd, info) && same_file(info, file)) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Makes the names of a directory durable: its own flush, or, for a directory that could only
// be opened as a path, a flush of the whole file system through the file in it.
bool flush_names(int directory, bool flushable, int file_in_it) {
  if (flushable) return fsync_unless_unsupported(directory);
  return again([&] { return ::syncfs(file_in_it); }) == 0;
}

// A start for the temporary names that differs between processes: the clocks and where the
// stack lies. The name only has to be unlikely to be taken; the exclusive create decides.
std::uint64_t name_seed() {
  timespec real{};
  timespec monotonic{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
  std::uint64_t seed = static_cast<std::uint64_t>(real.tv_sec) * 1000000000ull +
                       static_cast<std::uint64_t>(real.tv_nsec);
  seed = shared::mixed(seed ^ reinterpret_cast<std::uintptr_t>(&real));
  return shared::mixed(seed ^ static_cast<std::uint64_t>(monotonic.tv_nsec));
}

}  // namespace

int Replacements::keeper_of(int dir, const std::string& backup, const Staged& staged) {
  if (!backup.empty()) {
    const int kept = path_only(dir, backup, staged.target);
    if (kept >= 0) {
      // The target's name must still hold the old file, which the keeper holds (its number
      // cannot go to another file meanwhile).
      if (named(dir, staged.target_name, staged.target) == Named::file) return kept;
      ::close(kept);
      return -1;
    }
  }
  return path_only(dir, staged.target_name, staged.target);
}

Replacements::~Replacements() {
  for (const auto& [replacement, staged] : staged_) discard(replacement, staged);
}

std::string Replacements::next_name() {
  if (name_state_ == 0) name_state_ = name_seed();
  return shared::next_temporary_name(name_state_);
}

int Replacements::create_temp(Staged& staged) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = next_name();
    const int fd = again([&] {
      return ::openat(staged.home.directory, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    });
    if (fd >= 0) {
      staged.name = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

Result<std::optional<Handle>> Replacements::begin(Handle target, bool for_others) {
  std::optional<TargetOpenings::Target> found = targets_.take(target);
  if (!found) return kInPlace;
  // A file a program runs from cannot be written in place.
  const Result<std::optional<Handle>> in_place = found->busy ? failed(ETXTBSY) : kInPlace;
  Staged staged;
  staged.home = found->home;
  staged.target_name = std::move(found->name);
  staged.target = found->status;
  staged.mode = staged.target.stx_mode & 07777;
  if (for_others) staged.mode = after_write_by_user(staged.mode);
  // Another run's new or old file, never a target of its own.
  if (shared::is_temporary_name(std::string_view(staged.target_name))) {
    close_home(staged.home.directory, staged.home.lock);
    return failed(EACCES);
  }
  const int temp = create_temp(staged);
  if (temp < 0) {
    const int error = errno;
    close_home(staged.home.directory, staged.home.lock);
    if (error == EACCES || error == EPERM || error == EROFS) return in_place;
    return failed(error);
  }
  // Where the target file holds the lock, the new file holds it too before it takes the
  // target's place; no one else knows its name yet, so it is free.
  if (staged.home.lock >= 0) again([&] { return ::flock(temp, LOCK_EX | LOCK_NB); });
  const Given given = give_metadata(target, temp, staged.target, staged.mode,
                                    for_others ? nullptr : &staged.capability);
  if (given.kind != Given::Kind::done) {
    discard(temp, staged);
    return given.kind == Given::Kind::in_place ? in_place : failed(given.error);
  }
  staged_[temp] = std::move(staged);
  return {temp, {}};
}

Fault Replacements::commit(Handle replacement) {
  leftover_note_.clear();
  auto found = staged_.find(replacement);
  if (found == staged_.end()) return Fault::dos(DosError::invalid_handle);
  const Staged staged = std::move(found->second);
  staged_.erase(found);
  auto fail = [&](int error) { return discarded(replacement, staged, error); };
  auto keep = [&](int error) { return left(replacement, staged, error); };
  // A replacement begun without the lock is never put in place (the run was to end anyway).
  if (staged.home.given_up) return fail(EWOULDBLOCK);
  // The permission bits come last: every write before them clears the set-id bits.
  if (!give_mode(replacement, staged.mode)) return fail(errno);
  if (staged.capability && !give_capability(replacement, *staged.capability)) return fail(errno);
  if (!fsync_unless_unsupported(replacement)) return fail(errno);
  const int dir = staged.home.directory;
  const char* temp = staged.name.c_str();
  const char* target = staged.target_name.c_str();
  auto exchange = [&] {
    return again([&] { return ::renameat2(dir, temp, dir, target, RENAME_EXCHANGE); }) == 0;
  };
  // A program that does not take the lock may put another file under either name at any
  // moment. Right before the exchange the target's name must hold the file opened and the
  // temporary name the new file; otherwise nothing is exchanged, and the temporary name is
  // removed only while it holds the new file.
  struct statx ours {};
  if (!status_of(replacement, ours)) {
    return fail(errno);
  }
  // Whether the name holds the file: a name that holds another file, or none, does not; a look
  // that fails for another reason (an I/O error) is taken for no change.
  auto holds = [&](const std::string& name, const struct statx& file) {
    struct statx named {};
    if (status_of(dir, name, named)) return same_file(named, file);
    return errno != ENOENT && errno != ENOTDIR;
  };
  // In a directory where only the run's own user and root may change names, no one else can
  // have moved the new file; the look after the exchange would still find it moved.
  if (!staged.home.closed && !holds(staged.name, ours)) return keep(EWOULDBLOCK);
  if (!holds(staged.target_name, staged.target)) return fail(EWOULDBLOCK);
  // Exchanging the two names keeps the old file until the directory is flushed, so that a
  // failing flush can still put it back.
  if (!exchange()) {
    const int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
      return replace_by_rename(replacement, staged);
    }
    // Whether the names were exchanged after all decides what may be removed.
    struct statx under_temp {};
    if (!status_of(dir, staged.name, under_temp)) return keep(error);
    if (!same_file(under_temp, staged.target)) return fail(error);
    if (exchange()) return fail(error);
    return keep(error);
  }
  // Success means the target's name holds the new file. When it does not, either someone put
  // another file under the target's name since the exchange (the new file then has no name left:
  // what they put there stays, and the old file stays under the temporary name), or someone moved
  // the new file away and put another under its name just before the exchange (the new file
  // still has a name: the names go back, the other file keeps the temporary name). When the
  // temporary name no longer holds the old file, someone has put something else there: it is not
  // removed.
  const bool old_out = holds(staged.name, staged.target);
  if (!holds(staged.target_name, ours)) {
    struct statx now {};
    const bool still_named = status_of(replacement, now) && now.stx_nlink > 0;
    if (old_out && still_named && !exchange()) return keep(errno);
    return keep(EWOULDBLOCK);
  }
  if (!flush_names(dir, staged.home.flushable, replacement)) {
    const int error = errno;
    if (old_out && exchange()) return fail(error);  // the old file is back; the new one goes
    return keep(error);
  }
  if (old_out) again([&] { return ::unlinkat(dir, temp, 0); });  // the old file
  return committed(replacement, staged, false);
}

// Flushed and in place, the new file's close reports nothing; one that holds no lock may be
// left open. The directory's close ends the lock: other runs wait for it.
Fault Replacements::committed(Handle replacement, const Staged& staged, bool now) {
  if (staged.home.lock < 0 && !now) {
    close_later(replacement);
  } else {
    ::close(replacement);
  }
  close_home(staged.home.directory, staged.home.lock);
  return {};
}

Fault Replacements::discarded(Handle replacement, const Staged& staged, int error) {
  discard(replacement, staged);
  return fault_from_errno(error);
}

Fault Replacements::left(Handle replacement, const Staged& staged, int error) {
  if (replacement >= 0) ::close(replacement);
  close_home(staged.home.directory, staged.home.lock);
  return fault_from_errno(error);
}

void Replacements::release_target(Staged& staged) {
  targets_.close_finished();
  if (staged.home.lock >= 0) ::close(std::exchange(staged.home.lock, -1));
}

Fault Replacements::replace_by_rename(Handle replacement, Staged staged) {
  const int dir = staged.home.directory;
  const char* temp = staged.name.c_str();
  const char* target = staged.target_name.c_str();
  // The rename gives the target's name the spelling it is given; the stored one is given back
  // afterwards by a rename of that name alone (a rename over the stored spelling, which the
  // driver may hold as another file than the one opened, can bring exfat-fuse down).
  const std::string stored = stored_spelling(dir, staged.target_name, staged.target);
  // A second name for the old file keeps it until the new name is durable, where the file
  // system allows hard links.
  std::string backup;
  for (int attempt = 0; attempt < kNameAttempts && backup.empty(); ++attempt) {
    std::string name = next_name();
    if (again([&] { return ::linkat(dir, target, dir, name.c_str(), 0); }) == 0) {
      backup = std::move(name);
    } else if (errno != EEXIST) {
      if (no_hard_links(errno)) break;
      return discarded(replacement, staged, errno);
    }
  }
  // The run lets go of the target before the rename: an SMB server refuses a rename over a
  // file open anywhere (the client then marks the target's name for removal itself), and the
  // NFS client renames a name still in use away first, in a call of its own. A path-only
  // descriptor keeps the old file known, taken through its second name; only where that name
  // shows another number (a FUSE driver numbers each name) through the target's name.
  const int keeper = keeper_of(dir, backup, staged);
  if (keeper < 0) {
    // Someone put another file under the target's name: the second name, which may be the
    // old file's last, stays.
    if (!backup.empty()) leftover_note_ = "the old file is kept as " + backup;
    return discarded(replacement, staged, EWOULDBLOCK);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const keeping{keeper};
  release_target(staged);
  if (again([&] { return ::renameat(dir, temp, dir, target); }) != 0) {
    const int error = errno;
    struct statx ours {};
    const bool known = status_of(replacement, ours);
    // A rename that answers a failure and still took place is taken for done.
    if (!known || named(dir, staged.target_name, ours) != Named::file) {
      return after_failed_rename(replacement, staged, backup, error);
    }
  }
  if (!flush_names(dir, staged.home.flushable, replacement)) {
    const int error = errno;
    if (backup.empty()) return left(replacement, staged, error);  // the old file is gone already
    // The old file back under its name, the new file closed first so that nothing holds it.
    ::close(replacement);
    if (again([&] { return ::renameat(dir, backup.c_str(), dir, target); }) != 0 ||
        named(dir, staged.target_name, staged.target) != Named::file) {
      leftover_note_ = "the old file is kept as " + backup;
    }
    return left(-1, staged, error);
  }
  if (!backup.empty()) again([&] { return ::unlinkat(dir, backup.c_str(), 0); });
  if (stored != staged.target_name &&
      again([&] { return ::renameat(dir, target, dir, stored.c_str()); }) == 0) {
    flush_names(dir, staged.home.flushable, replacement);
  }
  return committed(replacement, staged, true);
}

Fault Replacements::after_failed_rename(Handle replacement, const Staged& staged,
                                        const std::string& backup, int error) {
  const int dir = staged.home.directory;
  const Named now = named(dir, staged.target_name, staged.target);
  // The CIFS client answers a rename that the server refused over a file another handle holds
  // open (EACCES, EEXIST) after it has asked the server to remove the target's name itself: the
  // name goes when the last of those handles closes, and no look now can tell that it stays.
  const bool name_in_doubt = error == EACCES || error == EEXIST;
  if (now == Named::file && !name_in_doubt && opens_as(dir, staged.target_name, staged.target)) {
    // The target kept its name: its second name and the new file go.
    if (!backup.empty()) again([&] { return ::unlinkat(dir, backup.c_str(), 0); });
    return discarded(replacement, staged, error);
  }
  // A name left empty gets the old file back (a link, which takes no name that is taken);
  // only then do the temporary names go.
  if (now == Named::none && !backup.empty() &&
      again([&] { return ::linkat(dir, backup.c_str(), dir, staged.target_name.c_str(), 0); }) ==
          0 &&
      named(dir, staged.target_name, staged.target) == Named::file) {
    again([&] { return ::unlinkat(dir, backup.c_str(), 0); });
    return discarded(replacement, staged, error);
  }
  // Whatever the name holds now is not the run's to remove: the old file keeps its second name
  // and the new file its temporary one.
  leftover_note_ = backup.empty()
                       ? "the new file is kept as " + staged.name
                       : "the old file is kept as " + backup + " and the new one as " + staged.name;
  return left(replacement, staged, error);
}

void Replacements::abandon(Handle replacement) {
  auto found = staged_.find(replacement);
  if (found == staged_.end()) return;
  discard(replacement, found->second);
  staged_.erase(found);
}

void Replacements::discard(Handle replacement, const Staged& staged) {
  again([&] { return ::unlinkat(staged.home.directory, staged.name.c_str(), 0); });
  ::close(replacement);
  close_home(staged.home.directory, staged.home.lock);
}

}  // namespace host::posix
