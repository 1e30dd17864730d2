#pragma once
// Finding a file by its Linux path one name at a time, so that the run knows who could have
// chosen where the path leads. Each directory is opened from the one before it without
// following a link; a symbolic link is opened itself, read through that opening and followed
// from the directory that holds it. Every directory passed and every link followed is noted:
// its owner, unless that is the run's own user or root, and whether a whole group or every
// user may change the names in it. The kernel's own lookup is never asked for more than one
// name, so what is noted is what was passed.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/posix/steerers.h"

namespace host::posix {

// The directory that holds a name, opened, and who could have chosen the way to it.
struct Way {
  int directory = -1;
  bool readable = true;  // false when the directory could only be opened as a path
  // Only the run's own user and root may make or change names in `directory` (a sticky one
  // that others may write is not closed: they may make new names there): no one else can have
  // put a device, a pipe or a second name of a file there.
  bool closed = false;
  bool borrowed = false;  // `directory` belongs to a KnownWay and is not closed with the way
  std::string name;       // the last name of the path, in `directory`
  std::string place;      // the path of `directory`, for an explanation
  Trail trail;            // the directories passed to reach it
  // Who could have chosen the way: those who steer the opening from its start, then whoever
  // the walk found.
  Steering steering;
  const std::function<bool(const Steering&)>* rule = nullptr;  // asked at every refusal

  Way() = default;
  Way(const Way&) = delete;
  Way& operator=(const Way&) = delete;
  Way(Way&& other) noexcept;
  Way& operator=(Way&& other) noexcept;
  ~Way();
};

// The directory an absolute path's leading names led to, kept with who could have chosen the way
// to it, for the next names opened in it: the settings file and the target usually share one, the
// target's reading and writing always do. The kept descriptor is that very directory even if it
// is renamed meanwhile; only someone the kept steering names (or root, or the run's own user)
// could have renamed it, so what the rule is asked about is what a new walk would tell.
class KnownWay {
 public:
  KnownWay() = default;
  KnownWay(const KnownWay&) = delete;
  KnownWay& operator=(const KnownWay&) = delete;
  ~KnownWay();

  // Lends the kept directory to `way` when `leading` is the leading part of the path it was
  // reached by.
  bool lend(const std::string& leading, Way& way) const;
  // Keeps the directory `way` reached by `leading`; `way` borrows it from now on.
  void keep(const std::string& leading, Way& way);
  // The directory `way` borrows becomes its own, and nothing stays kept.
  void give(Way& way);

 private:
  friend bool open_way(const std::string& path, Way& way, KnownWay* known);
  // Directories walks have passed on the way, left open for the process's end.
  std::vector<int> passed_;
  std::string leading_;
  int directory_ = -1;
  bool readable_ = false;
  bool closed_ = false;
  std::string place_;
  Trail trail_;
  Steering steering_;
};

// Opens the directory that holds the last name of `path`; false with errno set. With `known`,
// a directory kept there is used instead of walking again, and the one reached is kept.
bool open_way(const std::string& path, Way& way, KnownWay* known = nullptr);
// `way.name` in `way.directory` is a symbolic link: `way` becomes the directory and the name it
// leads to. A link that leads to a directory itself ends in the name "." of that directory.
// False with errno set (ELOOP after as many links as the kernel follows).
bool follow_link(Way& way);

}  // namespace host::posix

namespace host::posix {

// The rule an opening is checked against (Host::set_opening_rule); empty: none.
using OpeningRule = std::function<bool(const Steering&)>;

enum class Found { opened, link, failed };
// Opens the file `way.name` names in `way.directory` with `flags`, once `rule` allows it: the name
// is first opened as a path only, which acts on nothing; a link there is reported (`link`, to be
// followed); the file found is noted in `way.steering`, its status put in `info`, and, when the
// rule allows it, that very file is opened (through /proc; without /proc by its name again, and
// then it must be the same file). `failed` with errno set, EWOULDBLOCK for a refused file.
// In a closed directory the name is opened at once, without following a link, and looked at
// through the descriptor opened; its status then also goes in `*opened` (left zero otherwise).
Found open_found(Way& way, int flags, const OpeningRule& rule, struct stat& info, int& fd,
                 struct statx* opened = nullptr);

// Opens `path` with `flags` one name at a time as above, a link at the end followed the same
// way, once `rule` allows the file; its status goes in `info`. -1 with errno set. `steering`
// comes in with those who steer the opening from its start and goes out with who could have
// chosen the file, and the refusal if there was one.
int open_walking(const std::string& path, int flags, const OpeningRule& rule, Steering& steering,
                 struct stat& info, KnownWay* known = nullptr);

}  // namespace host::posix
