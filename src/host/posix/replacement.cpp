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

#include "host/posix/directory_names.h"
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

// What begin answers for a file to be written in place: no replacement, and no failure.
const Result<std::optional<Handle>> kInPlace{std::nullopt, {}};

Result<std::optional<Handle>> failed(int error) {
  return {std::nullopt, fault_from_errno(error)};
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
  // removed. The explanation names what stays under the temporary name.
  const bool old_out = holds(staged.name, staged.target);
  if (!holds(staged.target_name, ours)) {
    struct statx now {};
    const bool still_named = status_of(replacement, now) && now.stx_nlink > 0;
    if (old_out && still_named) {
      if (!exchange()) {
        const int error = errno;
        leftover_note_ = "the old file is kept as " + staged.name;
        return keep(error);
      }
      leftover_note_ = "what was put under the target's name is kept as " + staged.name;
    } else if (old_out) {
      leftover_note_ = "the old file is kept as " + staged.name;
    }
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
