#include "host/posix/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "host/posix/path_names.h"
#include "host/posix/retry.h"
#include "host/posix/steerers.h"

namespace host::posix {
namespace {

// A lookup under way: the directory in hand, the names left to walk from it.
struct Lookup {
  explicit Lookup(Way& walking, KnownWay* keeping = nullptr) : way(walking), known(keeping) {}

  Way& way;
  KnownWay* known = nullptr;  // where passed directories are left open
  WayDirectory at;
  bool readable = false;  // `at` was opened for reading, not as a path only
  bool closed = false;
  std::string place;  // the path of `at`, for an explanation
  dev_t device = 0;   // the file system of `at`; 0 before the first directory
  std::deque<std::string> names;
};

// The path of `name` in the directory at `place`, for an explanation.
std::string joined(const std::string& place, const std::string& name) {
  if (name == "..") {
    const std::size_t slash = place.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : place.substr(0, slash);
  }
  return place == "/" ? "/" + name : place + "/" + name;
}

// The names of `text` put in front of those left.
void push_front(std::deque<std::string>& names, const std::string& text) {
  const std::vector<std::string_view> further = names_of(text);
  names.insert(names.begin(), further.begin(), further.end());
}

// The one point of a step where who may pass is asked (steerers.h). A directory: every
// steerer so far must be able to search it, or the rule must let the search pass (else
// EWOULDBLOCK); then who may change it joins them, and `closed` tells whether anyone else may
// make names in it. A link: its owner, and whoever could have made its name, join them.
bool may_pass(Lookup& lookup, int next, const struct stat& info, const std::string& path,
              bool& closed) {
  Way& way = lookup.way;
  if (S_ISLNK(info.st_mode)) {
    pass_link(info, path, lookup.at.get(), way.trail, way.steering);
    return true;
  }
  if (!S_ISDIR(info.st_mode)) return true;
  const Passage passage = pass_directory(next, info, path, lookup.device, way.trail, way.steering);
  closed = passage.closed;
  if (passage.searched || way.rule == nullptr || !*way.rule || (*way.rule)(way.steering)) {
    return true;
  }
  errno = EWOULDBLOCK;
  return false;
}

// The directory `entered`, at `path`, becomes the one in hand; the one left is closed, or left
// open with the known way.
void enter(Lookup& lookup, WayDirectory entered, const struct stat& info, const std::string& path,
           bool readable, bool closed) {
  if (lookup.known != nullptr && lookup.at.valid()) lookup.known->leave(std::move(lookup.at));
  lookup.at = std::move(entered);
  lookup.readable = readable;
  lookup.closed = closed;
  lookup.place = path;
  lookup.device = info.st_dev;
}

// Takes the lookup to where `path` starts: the root for an absolute path, the current
// directory otherwise.
bool start_at(const std::string& path, Lookup& lookup) {
  const bool absolute = !path.empty() && path[0] == '/';
  Descriptor start(again(
      [&] { return ::openat(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  struct stat info {};
  if (!start.valid() || again([&] { return ::fstat(start.get(), &info); }) != 0) return false;
  std::string place(1, '/');
  if (!absolute) {
    char here[PATH_MAX];
    place = ::getcwd(here, sizeof here) != nullptr ? here : ".";
  }
  lookup.device = 0;
  bool closed = false;
  if (!may_pass(lookup, start.get(), info, place, closed)) return false;
  enter(lookup, WayDirectory(std::move(start)), info, place, false, closed);
  return true;
}

// The text of the symbolic link opened itself on `link`, one more of the lookup's links
// followed; nothing with errno set (ELOOP once they are spent).
std::optional<std::string> link_text(Way& way, const Descriptor& link) {
  char text[PATH_MAX];
  const ssize_t length = again([&] { return ::readlinkat(link.get(), "", text, sizeof text); });
  if (length < 0) return std::nullopt;
  if (static_cast<std::size_t>(length) >= sizeof text) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  if (++way.links > kLinkHops) {
    errno = ELOOP;
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

// Opens `name` in `at` without following a link: a directory for reading where it may be read
// (`readable`), else as a path; anything else as a path, to be looked at.
Descriptor open_name(int at, const std::string& name, bool& readable) {
  Descriptor fd(again(
      [&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  readable = fd.valid();
  if (!fd.valid() && (errno == EACCES || errno == ELOOP || errno == ENOTDIR)) {
    fd.reset(again([&] { return ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  }
  return fd;
}

// Walks the names left, one at a time, following links; false with errno set.
bool walk(Lookup& lookup) {
  while (!lookup.names.empty()) {
    const std::string name = std::move(lookup.names.front());
    lookup.names.pop_front();
    if (name == ".") continue;
    bool readable = false;
    Descriptor next = open_name(lookup.at.get(), name, readable);
    struct stat info {};
    if (!next.valid() || again([&] { return ::fstat(next.get(), &info); }) != 0) return false;
    const std::string path = joined(lookup.place, name);
    bool closed = false;
    if (!may_pass(lookup, next.get(), info, path, closed)) return false;
    if (S_ISDIR(info.st_mode)) {
      enter(lookup, WayDirectory(std::move(next)), info, path, readable, closed);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    const std::optional<std::string> text = link_text(lookup.way, next);
    if (!text) return false;
    push_front(lookup.names, *text);
    if (!text->empty() && (*text)[0] == '/' && !start_at(*text, lookup)) return false;
  }
  return true;
}

// The way ends in the directory the lookup reached, opened for its listing, flush and lock
// where it may be read: one reached as a path (the start of a walk) is opened again.
void settle(Lookup& lookup, std::string last) {
  if (!lookup.readable) {
    Descriptor readable(
        again([&] { return ::openat(lookup.at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (readable.valid()) {
      lookup.at = WayDirectory(std::move(readable));
      lookup.readable = true;
    }
  }
  Way& way = lookup.way;
  way.directory = std::move(lookup.at);
  way.readable = lookup.readable;
  way.closed = lookup.closed;
  way.device = lookup.device;
  way.place = std::move(lookup.place);
  way.name = std::move(last);
}

// Splits a path into the names before its last one and its last name ("." when it ends in a
// slash or names a directory such as "..").
std::deque<std::string> leading_names(const std::string& path, std::string& last) {
  std::deque<std::string> names;
  push_front(names, path);
  const bool ends_in_slash = !path.empty() && path.back() == '/';
  if (names.empty() || ends_in_slash || names.back() == "..") {
    last.assign(1, '.');
    return names;
  }
  last = names.back();
  names.pop_back();
  return names;
}

// The lookup goes on from the directory `way` holds, with what was learned of the way to it.
void go_on_from(Lookup& lookup, Way& way) {
  lookup.at = std::move(way.directory);
  lookup.readable = way.readable;
  lookup.closed = way.closed;
  lookup.place = way.place;
  lookup.device = way.device;
}

// How many of the leading `names` of the path whose leading part is `leading` the known way's
// directory stands for: all the names of the leading part it keeps, where that part begins
// `leading` and none of the names after it goes up (".."); nothing where the way is walked anew.
//
// Going on from there is the walk anew: only a way that no one but the run's own user and root
// could have chosen is kept, so in every directory on it only they may change the names that led
// to the next one (anyone else who may, its owner, a writer of a directory that is not sticky,
// the owner of the directory named in a sticky one, whoever mounted what it begins, would have
// steered the way), and the kept leading part still names the kept directory unless they changed
// it themselves. The names after it are walked one at a time from that very directory, from the
// steering and trail the walk to it left, a link among them followed by the walk itself as from a
// new start, so what the rule is asked about is what a walk from the top would tell.
std::optional<std::size_t> names_known(const KnownWay& known, const std::string& leading,
                                       const std::deque<std::string>& names) {
  const std::string& kept = known.leading();
  if (kept.empty() || !leading.starts_with(kept)) return std::nullopt;
  const std::size_t count = names_of(kept).size();
  if (count > names.size()) return std::nullopt;
  for (std::size_t i = count; i < names.size(); ++i) {
    if (names[i] == "..") return std::nullopt;
  }
  return count;
}

}  // namespace

bool open_way(const std::string& path, Way& way, KnownWay* known) {
  std::string last;
  std::deque<std::string> names = leading_names(path, last);
  // Only an absolute path to a name in a directory is kept: its leading part names the
  // directory whatever the current one is.
  const bool keepable =
      known != nullptr && !path.empty() && path[0] == '/' && last != "." && path.back() != '/';
  const std::string leading = keepable ? path.substr(0, path.rfind('/') + 1) : std::string();
  const std::optional<std::size_t> known_names =
      keepable ? names_known(*known, leading, names) : std::nullopt;
  const bool lent = known_names && known->lend(known->leading(), way);
  if (lent && *known_names == names.size()) {
    way.name = std::move(last);
    return true;
  }
  Lookup lookup(way, known);
  if (lent) {
    go_on_from(lookup, way);
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(*known_names));
  } else {
    way.trail.clear();
    way.links = 0;
    if (!start_at(path, lookup)) return false;
  }
  lookup.names = std::move(names);
  if (!walk(lookup)) return false;
  settle(lookup, std::move(last));
  if (keepable) known->keep(leading, way);
  return true;
}

bool follow_link(Way& way) {
  const Descriptor link(again([&] {
    return ::openat(way.directory.get(), way.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat info {};
  if (!link.valid() || again([&] { return ::fstat(link.get(), &info); }) != 0) return false;
  if (!S_ISLNK(info.st_mode)) {
    errno = EINVAL;
    return false;
  }
  Lookup lookup(way);
  go_on_from(lookup, way);
  bool closed = false;
  may_pass(lookup, link.get(), info, joined(way.place, way.name), closed);
  const std::optional<std::string> text = link_text(way, link);
  if (!text) return false;
  std::string last;
  lookup.names = leading_names(*text, last);
  if (!text->empty() && (*text)[0] == '/' && !start_at(*text, lookup)) return false;
  if (!walk(lookup)) return false;
  settle(lookup, std::move(last));
  return true;
}

}  // namespace host::posix
