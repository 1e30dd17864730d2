#include "host/posix/target_opening.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "host/posix/locks.h"
#include "host/posix/retry.h"

namespace host::posix {
namespace {

constexpr int kRecheckAttempts = 16;
bool is_mount_root([[maybe_unused]] const struct statx& info) {
#ifdef STATX_ATTR_MOUNT_ROOT
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  return false;
#endif
}

// A file that can be replaced as a whole without changing what the path is.
bool replaceable(const struct statx& info) {
  return S_ISREG(info.stx_mode) && info.stx_nlink == 1 && !is_mount_root(info);
}

// The target that a program is running from (text busy at its opening for writing) opened for
// reading instead, to be replaced as a whole: the program keeps its old file. It must be the file
// the walk found, when the walk looked at it, and one that can be replaced whole; -1 with errno
// set otherwise (the text-busy refusal stands for a file to be written in place).
int open_busy(const Way& way, int flags, const struct stat& found, struct statx& status) {
  const int fd = again([&] {
    return ::openat(way.directory.get(), way.name.c_str(),
                    (flags & ~O_ACCMODE) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) {
    errno = ETXTBSY;
    return -1;
  }
  int error = 0;
  if (!status_of(fd, status)) {
    error = errno;
  } else if (found.st_mode != 0 && !identity_of(found).same_file(identity_of(status))) {
    error = EWOULDBLOCK;  // another file took the name meanwhile
  } else if (!replaceable(status)) {
    error = ETXTBSY;
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

void close_home(int directory, int lock) {
  if (lock >= 0) ::close(lock);
  if (directory >= 0) ::close(directory);
}

TargetOpenings::~TargetOpenings() {
  close_finished();
  for (const auto& [target, opened] : targets_) {
    close_home(opened.home.directory, opened.home.lock);
  }
}

void TargetOpenings::close_finished() {
  for (const int fd : finished_) ::close(fd);
  finished_.clear();
}

std::optional<TargetOpenings::Target> TargetOpenings::take(Handle target) {
  auto found = targets_.find(target);
  if (found == targets_.end()) return std::nullopt;
  Target taken = std::move(found->second);
  targets_.erase(found);
  return taken;
}

int TargetOpenings::open(const std::string& path, int flags, FileIdentity& identity,
                         Steering& steering, const OpeningRule& rule, KnownWay* known,
                         NameFinding* finding) {
  close_finished();
  identity = {};
  Way way;
  way.steering = std::move(steering);
  way.rule = &rule;
  way.finding = finding;
  if (!open_way(path, way, known)) {
    steering = std::move(way.steering);
    return -1;
  }
  // The directory becomes the target's home (its lock ends with its close): it is kept no more.
  if (known != nullptr) known->give(way);
  Home home;
  auto give_up = [&](int fd) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (home.lock >= 0) ::close(home.lock);
    steering = way.steering;
    errno = error;
    return -1;
  };
  // Runs on one directory take turns; a lock held longer than the wait (by anyone who may read
  // the directory) only ends the turn-taking: the identity checks keep the file whole.
  auto take_turn = [&](const Way& in) {
    if (in.readable) {
      home.given_up = wait_for_lock(in.directory.get(), LOCK_EX) == LockWait::cut_short;
    }
  };
  for (int attempt = 0;;) {
    struct stat info {};
    struct statx status {};
    int fd = open_last(way, flags, rule, info, &status, take_turn);
    if (fd < 0 && find_in_any_case(way, errno, info)) {
      fd = open_last(way, flags, rule, info, &status, take_turn);
    }
    const bool busy = fd < 0 && errno == ETXTBSY;
    if (busy) fd = open_busy(way, flags, info, status);
    if (fd < 0) {
      // What was found there, when it was looked at before the opening failed.
      if (info.st_mode != 0) identity = identity_of(info);
      return give_up(-1);
    }
    // The status taken through the opened descriptor serves; one taken before it was opened
    // (through a path-only opening) is taken again.
    if (status.stx_mask == 0 && !status_of(fd, status)) return give_up(fd);
    identity = identity_of(status);
    steering = way.steering;
    if (S_ISREG(status.stx_mode) && status.stx_nlink == 0) {
      errno = ENOENT;  // removed while it was being opened
      return give_up(fd);
    }
    if (!replaceable(status)) {
      if (home.lock >= 0) ::close(home.lock);
      return fd;
    }
    home.flushable = way.readable;
    home.closed = way.closed;
    home.directory = way.directory.release();
    if (home.flushable) {
      targets_[fd] = {home, std::move(way.name), status, busy};
      return fd;
    }
    // The directory cannot be locked: the file is, through a descriptor of its own that
    // outlasts the host's, and the name must still hold it once the lock is taken.
    const int lock = again([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (lock < 0) {
      way.directory.reset(std::exchange(home.directory, -1));
      return give_up(fd);
    }
    home.given_up = wait_for_lock(lock, LOCK_EX) == LockWait::cut_short;
    struct statx named {};
    if (status_of(home.directory, way.name, named) && same_file(named, status)) {
      home.lock = lock;
      targets_[fd] = {home, std::move(way.name), status, busy};
      return fd;
    }
    // Replaced while this run waited: the file now under the name is opened instead.
    way.directory.reset(std::exchange(home.directory, -1));
    ::close(lock);
    ::close(fd);
    if (++attempt == kRecheckAttempts) {
      errno = EWOULDBLOCK;
      return give_up(-1);
    }
  }
}

void TargetOpenings::forget(Handle target) {
  auto found = targets_.find(target);
  if (found == targets_.end()) return;
  close_home(found->second.home.directory, found->second.home.lock);
  targets_.erase(found);
}

}  // namespace host::posix
