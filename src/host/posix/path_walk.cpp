#include "host/posix/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "host/posix/retry.h"
#include "host/posix/steerers.h"

namespace host::posix {
namespace {

constexpr int kLinkHops = 40;  // as many symbolic links as the kernel itself follows

// No one but the run's own user and root could have chosen the way.
bool chosen_by_run_only(const Steering& steering) {
  return steering.steerers.empty();
}

// The path of `name` in the directory at `place`, for an explanation.
std::string joined(const std::string& place, const std::string& name) {
  if (name == "..") {
    const std::size_t slash = place.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : place.substr(0, slash);
  }
  return place == "/" ? "/" + name : place + "/" + name;
}

// A directory is passed: refused (errno EWOULDBLOCK) where a steerer may not search it and the
// rule holds to that.
bool passed(int fd, const struct stat& info, const std::string& place, dev_t device, Trail& trail,
            Steering& steering, const OpeningRule* rule) {
  if (pass_directory(fd, info, place, device, trail, steering)) return true;
  if (rule == nullptr || !*rule || (*rule)(steering)) return true;
  errno = EWOULDBLOCK;
  return false;
}

void close_if_open(int fd) {
  if (fd >= 0) ::close(fd);
}

constexpr unsigned kFileFields =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO;

// The status of the open file `fd`, both as statx gives it and in the fields of a stat that the
// walk's callers look at.
bool look_at(int fd, struct stat& info, struct statx& status) {
  status = {};
  if (again([&] { return ::statx(fd, "", AT_EMPTY_PATH, kFileFields, &status); }) != 0) {
    return false;
  }
  info = {};
  info.st_mode = status.stx_mode;
  info.st_nlink = status.stx_nlink;
  info.st_uid = status.stx_uid;
  info.st_gid = status.stx_gid;
  info.st_ino = status.stx_ino;
  info.st_dev = makedev(status.stx_dev_major, status.stx_dev_minor);
  info.st_rdev = makedev(status.stx_rdev_major, status.stx_rdev_minor);
  return true;
}

std::deque<std::string> names_of(const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// How far a walk has come: who could have chosen its way so far, the path of the directory it
// is in, for an explanation, and the file system of that directory.
struct Progress {
  Steering& steering;
  Trail& trail;
  const OpeningRule* rule = nullptr;
  std::string place;
  dev_t device = 0;
};

// Opens the directory a walk starts from: the root for an absolute path, the current directory
// otherwise.
int start_of(const std::string& path, bool& closed, Progress& progress) {
  const bool absolute = !path.empty() && path[0] == '/';
  const int fd = again(
      [&] { return ::openat(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return -1;
  struct stat info {};
  if (again([&] { return ::fstat(fd, &info); }) != 0) {
    ::close(fd);
    return -1;
  }
  if (absolute) {
    progress.place.assign(1, '/');
  } else {
    char here[PATH_MAX];
    progress.place = ::getcwd(here, sizeof here) != nullptr ? here : ".";
  }
  progress.device = 0;
  if (!passed(fd, info, progress.place, progress.device, progress.trail, progress.steering,
              progress.rule)) {
    ::close(fd);
    errno = EWOULDBLOCK;
    return -1;
  }
  progress.device = info.st_dev;
  closed = !others_may_make_names_in(fd, info);
  return fd;
}

// A symbolic link opened itself in `directory`: its text, and who could have chosen it noted.
std::optional<std::string> read_link(int link, int directory, const struct stat& info,
                                     const std::string& path, const Trail& trail,
                                     Steering& steering) {
  pass_link(info, path, directory, trail, steering);
  char text[PATH_MAX];
  const ssize_t length = again([&] { return ::readlinkat(link, "", text, sizeof text); });
  if (length < 0) return std::nullopt;
  if (static_cast<std::size_t>(length) >= sizeof text) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

// Opens `name` in `at` without following a link: a directory for reading where it may be read
// (`readable`), else as a path; anything else as a path, to be looked at.
int open_name(int at, const std::string& name, bool& readable) {
  int fd = again(
      [&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  readable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == ELOOP || errno == ENOTDIR)) {
    fd = again([&] { return ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  }
  return fd;
}

// Walks `names` from the directory `at` (which it takes over), following links; the result is
// the directory the names lead to (opened for reading where it may be read, as `readable`
// tells), or -1 with errno set.
// A directory the walk has passed: closed, or, into `passed`, left for later (its close reports
// nothing and holds nothing back) while there are few.
void leave(int directory, std::vector<int>* kept) {
  constexpr std::size_t kPassedLeft = 8;
  if (kept != nullptr && kept->size() < kPassedLeft) {
    kept->push_back(directory);
  } else {
    ::close(directory);
  }
}

int walk(int at, bool& readable, bool& closed, std::deque<std::string> names, int& hops,
         Progress& progress, std::vector<int>* kept = nullptr) {
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    bool next_readable = false;
    const int next = open_name(at, name, next_readable);
    struct stat info {};
    if (next < 0 || again([&] { return ::fstat(next, &info); }) != 0) {
      const int error = errno;
      close_if_open(next);
      ::close(at);
      errno = error;
      return -1;
    }
    const std::string path = joined(progress.place, name);
    if (S_ISDIR(info.st_mode)) {
      if (!passed(next, info, path, progress.device, progress.trail, progress.steering,
                  progress.rule)) {
        ::close(next);
        ::close(at);
        errno = EWOULDBLOCK;
        return -1;
      }
      leave(at, kept);
      at = next;
      readable = next_readable;
      closed = !others_may_make_names_in(next, info);
      progress.place = path;
      progress.device = info.st_dev;
      continue;
    }
    int error = ENOTDIR;
    if (S_ISLNK(info.st_mode)) {
      const std::optional<std::string> text =
          read_link(next, at, info, path, progress.trail, progress.steering);
      ::close(next);
      if (text && ++hops <= kLinkHops) {
        std::deque<std::string> further = names_of(*text);
        names.insert(names.begin(), further.begin(), further.end());
        if (!text->empty() && (*text)[0] == '/') {
          ::close(at);
          at = start_of(*text, closed, progress);
          readable = false;
          if (at < 0) return -1;
        }
        continue;
      }
      error = text ? ELOOP : errno;
    } else {
      ::close(next);
    }
    ::close(at);
    errno = error;
    return -1;
  }
  return at;
}

// The directory that a walk reached, opened for its listing, flush and lock where it may be
// read: one reached as a path (the start of a walk) is opened again.
void settle(Way& way, int reached, bool readable, bool closed) {
  if (!readable) {
    const int again_readable =
        again([&] { return ::openat(reached, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    readable = again_readable >= 0;
    if (readable) {
      ::close(reached);
      reached = again_readable;
    }
  }
  way.readable = readable;
  way.closed = closed;
  if (!way.borrowed) close_if_open(way.directory);
  way.borrowed = false;
  way.directory = reached;
}

// Splits a path into the names before its last one and its last name ("." when it ends in a
// slash or names a directory such as "..").
std::deque<std::string> leading_names(const std::string& path, std::string& last) {
  std::deque<std::string> names = names_of(path);
  const bool ends_in_slash = !path.empty() && path.back() == '/';
  if (names.empty() || ends_in_slash || names.back() == "..") {
    last.assign(1, '.');
    return names;
  }
  last = names.back();
  names.pop_back();
  return names;
}

}  // namespace

Way::Way(Way&& other) noexcept
    : directory(std::exchange(other.directory, -1)),
      readable(other.readable),
      closed(other.closed),
      borrowed(std::exchange(other.borrowed, false)),
      name(std::move(other.name)),
      place(std::move(other.place)),
      trail(std::move(other.trail)),
      steering(std::move(other.steering)),
      rule(other.rule) {}

Way& Way::operator=(Way&& other) noexcept {
  if (this != &other) {
    if (!borrowed) close_if_open(directory);
    directory = std::exchange(other.directory, -1);
    readable = other.readable;
    closed = other.closed;
    borrowed = std::exchange(other.borrowed, false);
    name = std::move(other.name);
    place = std::move(other.place);
    trail = std::move(other.trail);
    steering = std::move(other.steering);
    rule = other.rule;
  }
  return *this;
}

Way::~Way() {
  if (!borrowed) close_if_open(directory);
}

KnownWay::~KnownWay() {
  close_if_open(directory_);
  for (const int directory : passed_) ::close(directory);
}

bool KnownWay::lend(const std::string& leading, Way& way) const {
  // Those who chose the names to come must be seen to pass the way again.
  if (directory_ < 0 || leading != leading_ || !chosen_by_run_only(steering_) ||
      !chosen_by_run_only(way.steering)) {
    return false;
  }
  if (!way.borrowed) close_if_open(way.directory);
  way.directory = directory_;
  way.borrowed = true;
  way.readable = readable_;
  way.closed = closed_;
  way.place = place_;
  way.trail = trail_;
  return true;
}

void KnownWay::keep(const std::string& leading, Way& way) {
  if (way.borrowed || !chosen_by_run_only(way.steering)) return;
  close_if_open(directory_);
  leading_ = leading;
  directory_ = way.directory;
  readable_ = way.readable;
  closed_ = way.closed;
  place_ = way.place;
  trail_ = way.trail;
  steering_ = way.steering;
  way.borrowed = true;
}

void KnownWay::give(Way& way) {
  if (!way.borrowed || way.directory != directory_) return;
  way.borrowed = false;
  directory_ = -1;
  leading_.clear();
}

bool open_way(const std::string& path, Way& way, KnownWay* known) {
  std::string last;
  std::deque<std::string> names = leading_names(path, last);
  // Only an absolute path to a name in a directory is kept: its leading part names the
  // directory whatever the current one is.
  const std::size_t slash = path.rfind('/');
  const bool keepable =
      known != nullptr && !path.empty() && path[0] == '/' && last != "." && path.back() != '/';
  const std::string leading = keepable ? path.substr(0, slash + 1) : std::string();
  if (keepable && known->lend(leading, way)) {
    way.name = std::move(last);
    return true;
  }
  bool closed = false;
  way.trail.clear();
  Progress progress{way.steering, way.trail, way.rule, {}, 0};
  const int start = start_of(path, closed, progress);
  if (start < 0) return false;
  int hops = 0;
  bool readable = false;
  const int reached = walk(start, readable, closed, std::move(names), hops, progress,
                           known != nullptr ? &known->passed_ : nullptr);
  if (reached < 0) return false;
  settle(way, reached, readable, closed);
  way.place = progress.place;
  way.name = std::move(last);
  if (keepable) known->keep(leading, way);
  return true;
}

bool follow_link(Way& way) {
  // Links met on the way to the link's own last name count here; the caller counts the links
  // at the last names.
  int hops = 0;
  const int link = again(
      [&] { return ::openat(way.directory, way.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  struct stat info {};
  if (link < 0 || again([&] { return ::fstat(link, &info); }) != 0 || !S_ISLNK(info.st_mode)) {
    const int error = link < 0 ? errno : EINVAL;
    close_if_open(link);
    errno = error;
    return false;
  }
  const std::optional<std::string> text =
      read_link(link, way.directory, info, joined(way.place, way.name), way.trail, way.steering);
  ::close(link);
  if (!text) return false;
  std::string last;
  std::deque<std::string> names = leading_names(*text, last);
  int from = -1;
  bool closed = way.closed;
  Progress progress{way.steering, way.trail, way.rule, way.place, 0};
  if (!text->empty() && (*text)[0] == '/') {
    from = start_of(*text, closed, progress);
  } else {
    from = again([&] { return ::openat(way.directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    struct stat here {};
    if (from >= 0 && again([&] { return ::fstat(from, &here); }) == 0)
      progress.device = here.st_dev;
  }
  if (from < 0) return false;
  bool readable = false;
  const int reached = walk(from, readable, closed, std::move(names), hops, progress);
  if (reached < 0) return false;
  settle(way, reached, readable, closed);
  way.place = progress.place;
  way.name = std::move(last);
  return true;
}

}  // namespace host::posix

namespace host::posix {

namespace {

// The rights an opening with `flags` asks for.
unsigned rights_of(int flags) {
  if ((flags & O_ACCMODE) == O_RDWR) return Rights::read | Rights::write;
  return (flags & O_ACCMODE) == O_WRONLY ? Rights::write : Rights::read;
}

// Checks the file found for every steerer and asks the rule about it; false with errno set
// when it is refused. A file opened for reading joins its writers to the steerers.
bool allowed(int fd, const struct stat& info, Way& way, int flags, const OpeningRule& rule) {
  const unsigned rights = rights_of(flags);
  reach_file(fd, info, joined(way.place, way.name), way.directory, rights, way.trail, way.steering);
  way.steering.regular = S_ISREG(info.st_mode);
  if (rule && !rule(way.steering)) {
    errno = EWOULDBLOCK;
    return false;
  }
  if (rights == Rights::read && S_ISREG(info.st_mode)) {
    add_writers(fd, info, joined(way.place, way.name), way.trail, way.steering);
  }
  return true;
}

// Opens the name in a closed directory at once: whatever is there was put there by the run's
// own user or root, so opening it before the rule has seen it opens nothing anyone else chose.
// `link` where the name is a symbolic link.
Found open_closed(Way& way, int flags, const OpeningRule& rule, struct stat& info, int& fd,
                  struct statx* opened) {
  fd = again(
      [&] { return ::openat(way.directory, way.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return errno == ELOOP ? Found::link : Found::failed;
  struct statx status {};
  if (!look_at(fd, info, status) || !allowed(fd, info, way, flags, rule)) {
    const int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
    return Found::failed;
  }
  if (opened != nullptr) *opened = status;
  return Found::opened;
}

}  // namespace

Found open_found(Way& way, int flags, const OpeningRule& rule, struct stat& info, int& fd,
                 struct statx* opened) {
  fd = -1;
  if (opened != nullptr) *opened = {};
  // A name that the opening without following refuses with ELOOP is a link.
  if (way.closed && chosen_by_run_only(way.steering))
    return open_closed(way, flags, rule, info, fd, opened);
  const int probe = again(
      [&] { return ::openat(way.directory, way.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (probe < 0) return Found::failed;
  info = {};
  struct statx probed {};
  if (!look_at(probe, info, probed)) {
    const int error = errno;
    ::close(probe);
    errno = error;
    return Found::failed;
  }
  if (S_ISLNK(info.st_mode)) {
    ::close(probe);
    return Found::link;
  }
  if (!allowed(probe, info, way, flags, rule)) {
    ::close(probe);
    errno = EWOULDBLOCK;
    return Found::failed;
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", probe);
  // A directory is opened as the kernel would open it by name, to fail the same way.
  fd = S_ISDIR(info.st_mode) ? -1 : again([&] { return ::open(link, flags | O_CLOEXEC); });
  if (fd < 0 && (S_ISDIR(info.st_mode) || errno == ENOENT)) {
    fd = again(
        [&] { return ::openat(way.directory, way.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); });
    struct stat opened {};
    if (fd >= 0 && (again([&] { return ::fstat(fd, &opened); }) != 0 ||
                    opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)) {
      ::close(fd);
      fd = -1;
      errno = EWOULDBLOCK;  // another file took the name meanwhile
    }
  }
  const int error = errno;
  ::close(probe);
  errno = error;
  return fd >= 0 ? Found::opened : Found::failed;
}

int open_walking(const std::string& path, int flags, const OpeningRule& rule, Steering& steering,
                 struct stat& info, KnownWay* known) {
  Way way;
  way.steering = std::move(steering);
  way.rule = &rule;
  auto done = [&](int fd) {
    const int error = errno;
    steering = std::move(way.steering);
    errno = error;
    return fd;
  };
  if (!open_way(path, way, known)) return done(-1);
  for (int hop = 0;; ++hop) {
    int fd = -1;
    const Found found = open_found(way, flags, rule, info, fd);
    if (found == Found::opened) return done(fd);
    if (found == Found::failed) return done(-1);
    if (hop == kLinkHops) {
      errno = ELOOP;
      return done(-1);
    }
    if (!follow_link(way)) return done(-1);
  }
}

}  // namespace host::posix
