#include "host/posix/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/posix/directory_names.h"
#include "host/posix/path_names.h"
#include "host/posix/retry.h"
#include "host/posix/steerers.h"

namespace host::posix {
namespace {

// Room for the directories a usual walk passes, made at once.
constexpr std::size_t kTrailRoom = 16;

// The names left to walk, kept the next one last, so that taking it and putting a link's names
// in front of the others move none of them.
class NamesLeft {
 public:
  bool empty() const { return reversed_.empty(); }
  std::size_t size() const { return reversed_.size(); }
  // The name `i` places after the next one.
  const std::string& operator[](std::size_t i) const { return reversed_[reversed_.size() - 1 - i]; }
  const std::string& back() const { return reversed_.front(); }
  std::string take_front() {
    std::string name = std::move(reversed_.back());
    reversed_.pop_back();
    return name;
  }
  void pop_back() { reversed_.erase(reversed_.begin()); }
  void drop_front(std::size_t count) { reversed_.resize(reversed_.size() - count); }
  // The names of `text` (the pieces between slashes, empty ones left out) put in front of those
  // left.
  void push_front(std::string_view text) {
    // No more names than every other byte: one allocation at most.
    reversed_.reserve(reversed_.size() + (text.size() + 1) / 2);
    std::size_t end = text.size();
    for (std::size_t start = text.size(); start-- > 0;) {
      if (text[start] != '/') continue;
      if (end > start + 1) reversed_.emplace_back(text.substr(start + 1, end - start - 1));
      end = start;
    }
    if (end > 0) reversed_.emplace_back(text.substr(0, end));
  }

 private:
  std::vector<std::string> reversed_;
};

// A lookup under way: the directory in hand, the names left to walk from it.
struct Lookup {
  explicit Lookup(Way& walking, KnownWay* keeping = nullptr) : way(walking), known(keeping) {}

  Way& way;
  KnownWay* known = nullptr;  // where passed directories are left open
  WayDirectory at;
  bool readable = false;  // `at` was opened for reading, not as a path only
  int read_error = 0;     // why it could not be
  bool closed = false;
  std::string place;  // the path of `at`, for an explanation
  dev_t device = 0;   // the file system of `at`; 0 before the first directory
  NamesLeft names;
  // Where the path's own names may be stored in another case (open_way), what was found of them.
  NameFinding* finding = nullptr;
  // How many of the names left, the last ones, are the path's own: the names that a link's text
  // puts in front of them are looked up only as they are spelled.
  std::size_t own = 0;
};

// A directory path with a name added, as the full path's names are joined (drives.h).
std::string with_name(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The same, the name added to the directory's path in place.
void add_name(std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() != '/') directory += '/';
  directory += name;
}

// An error that means the name cannot be found rather than that it is not there: the
// directory may not be searched or listed, or the listing itself failed.
bool hinders_search(int error) {
  return error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG;
}

// The walk of a path whose names may be stored in another case stops short: false with errno
// set, the finding told where and why.
bool stop(Lookup& lookup, Located::Status status, std::string path, int error) {
  lookup.finding->stopped = {status, std::move(path), error};
  errno = error != 0 ? error : ENOENT;
  return false;
}

// A name failed to lead on with `error`: the directory found last may not be searched (or a link
// in it not followed), or what was found there is no directory. False with errno set.
bool stop_at_found(Lookup& lookup, int error) {
  if (lookup.finding == nullptr) {
    errno = error;
    return false;
  }
  if (hinders_search(error)) {
    return stop(lookup, Located::Status::hindered, lookup.finding->found, error);
  }
  return stop(lookup, Located::Status::missing_directory, lookup.finding->found, 0);
}

// The path of `name` in the directory at `place`, for an explanation.
std::string joined(const std::string& place, const std::string& name) {
  if (name == "..") {
    const std::size_t slash = place.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : place.substr(0, slash);
  }
  std::string path;
  path.reserve(place.size() + 1 + name.size());
  if (place != "/") path += place;
  path += '/';
  path += name;
  return path;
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
void enter(Lookup& lookup, WayDirectory entered, const struct stat& info, std::string path,
           bool readable, int read_error, bool closed) {
  if (lookup.known != nullptr && lookup.at.valid()) lookup.known->leave(std::move(lookup.at));
  lookup.at = std::move(entered);
  lookup.readable = readable;
  lookup.read_error = read_error;
  lookup.closed = closed;
  lookup.place = std::move(path);
  lookup.device = info.st_dev;
}

// Opens the directory `name` in `at` for reading, else (where it may not be read) as a path;
// `readable` tells which, `read_error` why it could not be read.
Descriptor open_directory(int at, const char* name, bool& readable, int& read_error) {
  Descriptor fd(again([&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  readable = fd.valid();
  read_error = readable ? 0 : errno;
  if (!readable && errno == EACCES) {
    fd.reset(again([&] { return ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  }
  return fd;
}

// Takes the lookup to where `path` starts: the root for an absolute path, the current
// directory otherwise, opened for reading where it may be read (for its listing, and for the
// looks at its access list through the descriptor).
bool start_at(const std::string& path, Lookup& lookup) {
  const bool absolute = !path.empty() && path[0] == '/';
  bool readable = false;
  int read_error = 0;
  Descriptor start = open_directory(AT_FDCWD, absolute ? "/" : ".", readable, read_error);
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
  enter(lookup, WayDirectory(std::move(start)), info, std::move(place), readable, read_error,
        closed);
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
// (`readable`; `read_error` why not), else as a path; anything else as a path, to be looked at.
Descriptor open_name(int at, const std::string& name, bool& readable, int& read_error) {
  Descriptor fd(again(
      [&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  readable = fd.valid();
  read_error = readable ? 0 : errno;
  if (!fd.valid() && (errno == EACCES || errno == ELOOP || errno == ENOTDIR)) {
    fd.reset(again([&] { return ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  }
  return fd;
}

// The entry of the directory in hand that the path's own `name`, not found as spelled, names in
// another letter case (drives.h); nothing with the walk stopped short where there is none or the
// directory may not be listed, `missing` telling what a missing name is.
std::optional<std::string> stored_name(Lookup& lookup, const std::string& name,
                                       Located::Status missing) {
  const std::string& found = lookup.finding->found;
  if (!lookup.readable) {
    if (hinders_search(lookup.read_error)) {
      stop(lookup, Located::Status::hindered, found, lookup.read_error);
    } else {
      stop(lookup, missing, with_name(found, name), 0);
    }
    return std::nullopt;
  }
  int error = 0;
  std::optional<std::string> stored;
  if (!lookup.at.rewound()) {
    error = errno;
  } else {
    stored = entry_in_any_case(lookup.at.get(), name, error);
  }
  if (error != 0) {
    stop(lookup, Located::Status::hindered, found, error);
    return std::nullopt;
  }
  if (!stored) stop(lookup, missing, with_name(found, name), 0);
  return stored;
}

// The path's own names left join the path found as they are spelled: the walk ends here.
void take_own_names_left(Lookup& lookup) {
  const std::size_t own = std::min(lookup.own, lookup.names.size());
  for (std::size_t i = lookup.names.size() - own; i < lookup.names.size(); ++i) {
    add_name(lookup.finding->found, lookup.names[i]);
  }
}

// Walks the names left, one at a time, following links; false with errno set. A name of the
// path's own that is not there as spelled is looked for in another case where the finding
// allows it.
bool walk(Lookup& lookup) {
  while (!lookup.names.empty()) {
    const bool own = lookup.finding != nullptr && lookup.names.size() <= lookup.own;
    std::string name = lookup.names.take_front();
    if (own) lookup.own = lookup.names.size();
    if (name == ".") continue;
    bool readable = false;
    int read_error = 0;
    Descriptor next = open_name(lookup.at.get(), name, readable, read_error);
    if (!next.valid() && own && !hinders_search(errno)) {
      std::optional<std::string> stored =
          stored_name(lookup, name, Located::Status::missing_directory);
      if (!stored) return false;
      name = std::move(*stored);
      next = open_name(lookup.at.get(), name, readable, read_error);
    }
    struct stat info {};
    const bool opened = next.valid() && again([&] { return ::fstat(next.get(), &info); }) == 0;
    const int error = opened ? 0 : errno;
    // The name found joins the path found, unless the directory it is in may not be searched.
    if (own && (opened || !hinders_search(error))) {
      add_name(lookup.finding->found, name);
    }
    if (!opened) return stop_at_found(lookup, error);
    std::string path = joined(lookup.place, name);
    bool closed = false;
    if (!may_pass(lookup, next.get(), info, path, closed)) {
      if (lookup.finding != nullptr) {
        take_own_names_left(lookup);
        lookup.finding->refused_on_way = lookup.own > 0 || lookup.finding->any_case_last;
      }
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      enter(lookup, WayDirectory(std::move(next)), info, std::move(path), readable, read_error,
            closed);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) return stop_at_found(lookup, ENOTDIR);
    const std::optional<std::string> text = link_text(lookup.way, next);
    if (!text) return stop_at_found(lookup, errno);
    lookup.names.push_front(*text);
    if (!text->empty() && (*text)[0] == '/' && !start_at(*text, lookup)) {
      return stop_at_found(lookup, errno);
    }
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
  way.read_error = lookup.read_error;
  way.closed = lookup.closed;
  way.device = lookup.device;
  way.place = std::move(lookup.place);
  way.name = std::move(last);
}

// Splits a path into the names before its last one and its last name ("." when it ends in a
// slash or names a directory such as "..").
NamesLeft leading_names(const std::string& path, std::string& last) {
  NamesLeft names;
  names.push_front(path);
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
  lookup.read_error = way.read_error;
  lookup.closed = way.closed;
  lookup.place = way.place;
  lookup.device = way.device;
}

// How many of the leading `names` of the path whose leading part is `leading` the known way's
// directory stands for: all the names of the leading part it keeps, where that part begins
// `leading` and none of the names after it goes up (".."); kWalkAnew where the way is walked
// anew.
//
// Going on from there is the walk anew: only a way that no one but the run's own user and root
// could have chosen is kept, so in every directory on it only they may change the names that led
// to the next one (anyone else who may, its owner, a writer of a directory that is not sticky,
// the owner of the directory named in a sticky one, whoever mounted what it begins, would have
// steered the way), and the kept leading part still names the kept directory unless they changed
// it themselves. The names after it are walked one at a time from that very directory, from the
// steering and trail the walk to it left, a link among them followed by the walk itself as from a
// new start, so what the rule is asked about is what a walk from the top would tell.
constexpr std::size_t kWalkAnew = static_cast<std::size_t>(-1);
std::size_t names_known(const KnownWay& known, const std::string& leading, const NamesLeft& names) {
  const std::string& kept = known.leading();
  if (kept.empty() || !leading.starts_with(kept)) return kWalkAnew;
  const std::size_t count = count_of_names(kept);
  if (count > names.size()) return kWalkAnew;
  for (std::size_t i = count; i < names.size(); ++i) {
    if (names[i] == "..") return kWalkAnew;
  }
  return count;
}

// The path `path` with `names` from `from` up to `to` added, as the full path's names are
// joined.
std::string with_names(std::string path, const NamesLeft& names, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < names.size(); ++i) {
    add_name(path, names[i]);
  }
  return path;
}

// A directory's path as the leading part of the paths of the names in it.
std::string as_leading(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

// The path of the directory a leading part names.
std::string as_directory(std::string leading) {
  while (leading.size() > 1 && leading.back() == '/') leading.pop_back();
  return leading;
}

}  // namespace

bool open_way(const std::string& path, Way& way, KnownWay* known) {
  std::string last;
  NamesLeft names = leading_names(path, last);
  const bool absolute = !path.empty() && path[0] == '/';
  NameFinding* const finding = way.finding;
  if (finding != nullptr) {
    finding->stopped = {};
    finding->refused_on_way = false;
    finding->name = last;
    finding->any_case_last = last != "." && names.size() >= finding->exact;
  }
  // Only an absolute path to a name in a directory is kept: its leading part names the
  // directory whatever the current one is. A path whose names were found in another case is
  // kept under the leading part that was found, names as stored.
  const bool keepable = known != nullptr && absolute && last != "." && path.back() != '/';
  const std::string leading = keepable ? path.substr(0, path.rfind('/') + 1) : std::string();
  const std::size_t known_names = keepable ? names_known(*known, leading, names) : kWalkAnew;
  const bool lent = known_names != kWalkAnew && known->lend(known->leading(), way);
  if (lent && known_names == names.size()) {
    if (finding != nullptr) {
      finding->found = as_directory(known->leading());
      finding->links = way.links;
    }
    way.name = std::move(last);
    return true;
  }
  Lookup lookup(way, known);
  lookup.finding = finding;
  if (finding != nullptr) {
    lookup.own = names.size() > finding->exact ? names.size() - finding->exact : 0;
    // The names before the path's own ones, as they are spelled: from the top, or from the
    // directory kept.
    finding->found =
        lent ? with_names(as_directory(known->leading()), names, known_names, finding->exact)
             : with_names(absolute ? "/" : "", names, 0, finding->exact);
  }
  if (lent) {
    go_on_from(lookup, way);
    names.drop_front(known_names);
    lookup.own = std::min(lookup.own, names.size());
  } else {
    way.trail.clear();
    way.trail.reserve(kTrailRoom);  // the directories of a usual path, in one allocation
    way.links = 0;
    if (!start_at(path, lookup)) return false;
  }
  lookup.names = std::move(names);
  if (!walk(lookup)) return false;
  settle(lookup, std::move(last));
  if (finding != nullptr) finding->links = way.links;
  if (keepable) known->keep(finding != nullptr ? as_leading(finding->found) : leading, way);
  return true;
}

bool find_in_any_case(Way& way, int error, const struct stat& found) {
  NameFinding* const finding = way.finding;
  if (finding == nullptr || !finding->any_case_last || way.name != finding->name ||
      way.links != finding->links || found.st_mode != 0) {
    errno = error;
    return false;
  }
  Lookup lookup(way);
  lookup.finding = finding;
  if (hinders_search(error)) {
    // Refused before anything was looked at: the name itself, or its directory's search.
    struct stat info {};
    if (again([&] {
          return ::fstatat(way.directory.get(), way.name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
        }) == 0) {
      errno = error;
      return false;
    }
    if (hinders_search(errno)) {
      stop(lookup, Located::Status::hindered, finding->found, errno);
      return false;
    }
  }
  lookup.at = way.directory;
  lookup.readable = way.readable;
  lookup.read_error = way.read_error;
  const std::optional<std::string> stored =
      stored_name(lookup, way.name, Located::Status::missing_file);
  if (!stored) return false;
  way.name = *stored;
  finding->name = *stored;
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
