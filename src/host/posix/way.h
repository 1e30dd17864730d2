#pragma once
// The directory a walk reached and who could have chosen the way to it (see path_walk.h).

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "host/host.h"
#include "host/posix/descriptor.h"
#include "host/posix/drives.h"
#include "host/posix/retry.h"
#include "host/posix/steerers.h"

namespace host::posix {

// The directory a way holds: a descriptor of its own, or the very descriptor the known way
// keeps (known_way.h), shared without a copy. The last holder closes it.
class WayDirectory {
 public:
  WayDirectory() = default;
  // Takes over `fd` (-1: none).
  explicit WayDirectory(int fd) { reset(fd); }
  explicit WayDirectory(Descriptor fd) : WayDirectory(fd.release()) {}

  int get() const { return held_ ? held_->fd.get() : -1; }
  bool valid() const { return get() >= 0; }
  // Whether another holder (the known way) shares this very descriptor.
  bool shared() const { return held_.use_count() > 1; }
  // Lets go of the directory, closing it if this was its last holder, and takes over `fd`.
  void reset(int fd = -1) {
    held_.reset();
    if (fd >= 0) held_ = std::make_shared<Held>(Held{Descriptor(fd)});
  }
  // The descriptor, handed over to code that closes it by hand. A lock taken on it must end with
  // that close, so it must be held here alone (KnownWay::give lets go of a kept one first); one
  // still shared is opened anew, a description of its own that shares no lock.
  int release();
  // The descriptor put at the start of its entries for a listing: one listed before is put back.
  bool rewound();

 private:
  struct Held {
    Descriptor fd;
    bool listed = false;
  };
  std::shared_ptr<Held> held_;
};

// How the names of a full path are found on Linux (drives.h), and what a walk found of them:
// the names after its first `exact` may be stored in another letter case. Each is opened as
// spelled first; only where that finds nothing is the directory in hand listed for it.
inline constexpr std::size_t kEveryNameExact = static_cast<std::size_t>(-1);
struct NameFinding {
  std::size_t exact = kEveryNameExact;
  // Where the walk stopped short of the file for want of a name, or at a directory that may not
  // be searched or listed, as drives.h tells it; `found` while it did not.
  Located stopped;
  std::string found;  // the path of the directory that holds the last name, names as stored
  std::string name;   // the last name, as stored
  bool any_case_last = false;  // the last name too may be stored in another case
  // The rule refused a directory on the way before the names after it were looked for.
  bool refused_on_way = false;
  int links = 0;  // the links the walk to its directory followed
  // The path of the file found, each name as stored.
  std::string path() const {
    std::string path;
    path.reserve(found.size() + 1 + name.size());
    path += found;
    if (!found.empty() && found.back() != '/') path += '/';
    path += name;
    return path;
  }
};

// The rule an opening is checked against (Host::set_opening_rule); empty: none.
using OpeningRule = std::function<bool(const Steering&)>;

// The directory that holds a name, opened, and who could have chosen the way to it.
struct Way {
  WayDirectory directory;
  bool readable = true;  // false when the directory could only be opened as a path
  int read_error = 0;    // why it could not be opened for reading
  // Only the run's own user and root may make or change names in `directory` (a sticky one
  // that others may write is not closed: they may make new names there): no one else can have
  // put a device, a pipe or a second name of a file there.
  bool closed = false;
  dev_t device = 0;   // the file system of `directory`
  std::string name;   // the last name of the path, in `directory`
  std::string place;  // the path of `directory`, for an explanation
  Trail trail;        // the directories passed to reach it
  // Who could have chosen the way: those who steer the opening from its start, then whoever
  // the walk found.
  Steering steering;
  const OpeningRule* rule = nullptr;  // asked at every refusal
  int links = 0;                      // the symbolic links this lookup has followed
  NameFinding* finding = nullptr;     // where the names may be stored in another case
};

// No one but the run's own user and root could have chosen the way.
inline bool chosen_by_run_only(const Steering& steering) {
  return steering.steerers.empty();
}

inline bool WayDirectory::rewound() {
  if (!held_) return false;
  if (held_->listed && ::lseek(get(), 0, SEEK_SET) != 0) return false;
  held_->listed = true;
  return true;
}

inline int WayDirectory::release() {
  if (!held_) return -1;
  if (!shared()) {
    const int fd = held_->fd.release();
    held_.reset();
    return fd;
  }
  const int at = get();
  int fd = again([&] { return ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) fd = again([&] { return ::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  held_.reset();
  return fd;
}

}  // namespace host::posix
