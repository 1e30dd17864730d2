#include "host/posix/file_opening.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <utility>

#include "host/posix/file_identity.h"
#include "host/posix/file_status.h"
#include "host/posix/path_walk.h"
#include "host/posix/proc_path.h"
#include "host/posix/retry.h"
#include "host/posix/steerers.h"

namespace host::posix {
namespace {

enum class Found { opened, link, failed };

// Whether an opening with `flags` reads the file (and is more than a path).
bool reads(int flags) {
  return (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0;
}

// The status of the open file `fd`, both as statx gives it and in the fields of a stat that the
// callers look at; for an opening with `flags` that reads the file, its size and times too, where
// the file system gives them (else they are left zero).
bool look_at(const Descriptor& fd, int flags, struct stat& info, struct statx& status) {
  status = {};
  const unsigned fields = reads(flags) ? kStatusFields | kMarkFields : kStatusFields;
  if (again([&] { return ::statx(fd.get(), "", AT_EMPTY_PATH, fields, &status); }) != 0) {
    return false;
  }
  info = {};
  if (reads(flags) && (status.stx_mask & kMarkFields) == kMarkFields) {
    info.st_size = static_cast<off_t>(status.stx_size);
    info.st_mtim = {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec};
    info.st_ctim = {status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec};
  }
  info.st_mode = status.stx_mode;
  info.st_nlink = status.stx_nlink;
  info.st_uid = status.stx_uid;
  info.st_gid = status.stx_gid;
  info.st_ino = status.stx_ino;
  info.st_dev = makedev(status.stx_dev_major, status.stx_dev_minor);
  info.st_rdev = makedev(status.stx_rdev_major, status.stx_rdev_minor);
  return true;
}

// The rights an opening with `flags` asks for.
unsigned rights_of(int flags) {
  if ((flags & O_ACCMODE) == O_RDWR) return Rights::read | Rights::write;
  return (flags & O_ACCMODE) == O_WRONLY ? Rights::write : Rights::read;
}

// The one point where the file found is asked about: every steerer must be able to open it so
// (steerers.h), and the rule must allow it; false with errno EWOULDBLOCK when it is refused.
// A file opened for reading then joins its writers to the steerers.
bool allowed(const Descriptor& fd, const struct stat& info, Way& way, int flags,
             const OpeningRule& rule) {
  const unsigned rights = rights_of(flags);
  const NamedPath path{way.place, &way.name};
  reach_file(fd.get(), info, path, way.directory.get(), rights, way.trail, way.steering);
  way.steering.regular = S_ISREG(info.st_mode);
  if (rule && !rule(way.steering)) {
    errno = EWOULDBLOCK;
    return false;
  }
  if (rights == Rights::read && S_ISREG(info.st_mode)) {
    add_writers(fd.get(), info, path, way.trail, way.steering);
  }
  return true;
}

// The file found and allowed, open on `probe` as a path only, opened with `flags`: through
// /proc, so that it is that very file; without /proc by its name again, and then only while the
// name still holds it (else EWOULDBLOCK). A directory is opened by its name, as the kernel
// would open it, to fail the same way.
Descriptor reopen(const Descriptor& probe, const Way& way, int flags, const struct stat& found) {
  if (!S_ISDIR(found.st_mode)) {
    Descriptor fd(again([&] { return ::open(proc_path(probe.get()).c_str(), flags | O_CLOEXEC); }));
    if (fd.valid() || errno != ENOENT) return fd;
  }
  Descriptor fd(again([&] {
    return ::openat(way.directory.get(), way.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat opened {};
  if (fd.valid() && (again([&] { return ::fstat(fd.get(), &opened); }) != 0 ||
                     !identity_of(opened).same_file(identity_of(found)))) {
    fd.reset();
    errno = EWOULDBLOCK;  // another file took the name meanwhile
  }
  return fd;
}

// Opens the name in a closed directory at once: whatever is there was put there by the run's
// own user or root, so opening it before the rule has seen it opens nothing anyone else chose.
// A name that the opening without following refuses with ELOOP is a link.
Found open_closed(Way& way, int flags, const OpeningRule& rule, struct stat& info, Descriptor& fd,
                  struct statx* opened) {
  fd.reset(again([&] {
    return ::openat(way.directory.get(), way.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.valid()) return errno == ELOOP ? Found::link : Found::failed;
  struct statx status {};
  if (!look_at(fd, flags, info, status) || !allowed(fd, info, way, flags, rule)) {
    fd.reset();
    return Found::failed;
  }
  if (opened != nullptr) *opened = status;
  return Found::opened;
}

// Opens the file `way.name` names in `way.directory` (see open_last), a link there reported.
Found open_found(Way& way, int flags, const OpeningRule& rule, struct stat& info, Descriptor& fd,
                 struct statx* opened) {
  if (way.closed && chosen_by_run_only(way.steering)) {
    return open_closed(way, flags, rule, info, fd, opened);
  }
  const Descriptor probe(again([&] {
    return ::openat(way.directory.get(), way.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct statx probed {};
  if (!probe.valid() || !look_at(probe, flags, info, probed)) return Found::failed;
  if (S_ISLNK(info.st_mode)) return Found::link;
  if (!allowed(probe, info, way, flags, rule)) return Found::failed;
  fd = reopen(probe, way, flags, info);
  return fd.valid() ? Found::opened : Found::failed;
}

}  // namespace

int open_last(Way& way, int flags, const OpeningRule& rule, struct stat& info, struct statx* opened,
              const std::function<void(const Way&)>& entering) {
  for (;;) {
    if (entering) entering(way);
    info = {};
    if (opened != nullptr) *opened = {};
    Descriptor fd;
    const Found found = open_found(way, flags, rule, info, fd, opened);
    if (found == Found::opened) return fd.release();
    if (found == Found::failed) return -1;
    if (!follow_link(way)) {
      info = {};  // nothing but the link was found
      return -1;
    }
  }
}

int open_walking(const std::string& path, int flags, const OpeningRule& rule, Steering& steering,
                 struct stat& info, KnownWay* known) {
  Way way;
  way.steering = std::move(steering);
  way.rule = &rule;
  const int fd = open_way(path, way, known) ? open_last(way, flags, rule, info) : -1;
  steering = std::move(way.steering);
  return fd;
}

}  // namespace host::posix
