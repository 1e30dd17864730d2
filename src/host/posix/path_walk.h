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

#include "host/host.h"

namespace host::posix {

// The directory that holds a name, opened, and who could have chosen the way to it.
struct Way {
  int directory = -1;
  bool readable = true;  // false when the directory could only be opened as a path
  std::string name;      // the last name of the path, in `directory`
  Steering steering;

  Way() = default;
  Way(const Way&) = delete;
  Way& operator=(const Way&) = delete;
  Way(Way&& other) noexcept;
  Way& operator=(Way&& other) noexcept;
  ~Way();
};

// Opens the directory that holds the last name of `path`; false with errno set.
bool open_way(const std::string& path, Way& way);
// `way.name` in `way.directory` is a symbolic link: `way` becomes the directory and the name it
// leads to. A link that leads to a directory itself ends in the name "." of that directory.
// False with errno set (ELOOP after as many links as the kernel follows).
bool follow_link(Way& way);
// Notes the file finally opened on `fd` (a path-only descriptor will do): its owner and
// whether others, or every user, may write it.
void note_file(int fd, const struct stat& info, Steering& steering);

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
Found open_found(Way& way, int flags, const OpeningRule& rule, struct stat& info, int& fd);

// Opens `path` with `flags` one name at a time as above, a link at the end followed the same
// way, once `rule` allows the file; its status goes in `info`. -1 with errno set.
int open_walking(const std::string& path, int flags, const OpeningRule& rule, Steering& steering,
                 struct stat& info);

}  // namespace host::posix
