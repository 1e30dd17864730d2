#pragma once
// Who could have changed a directory, a link or a file that a walk passes, and the one
// principle checked at each of them: a run does nothing that every user who could have steered
// it (other than root and the run's own user) could not do themselves. As a walk goes, each
// steerer found so far must be able to search every later directory of the way and to do to the
// file at its end what the opening does; then whoever may change the directory just passed
// joins them. The first thing one of them may not do is noted as the refusal. The account
// files are read only where a group's members or a user's groups can change an answer, or a
// refusal names a user (a steerer of one user is left unnamed, `who` empty, until then).

#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "host/posix/access_check.h"

namespace host::posix {

// The directories a walk has passed, in order (see Steerer::after).
using Trail = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What passing a directory tells the walk.
struct Passage {
  bool searched = true;  // every steerer so far may search it (else the refusal is noted)
  // No one but the run's user and root may make names in it: a sticky directory keeps the
  // names already there to their owners but lets whoever may write it make new ones, a second
  // name of someone else's file among them.
  bool closed = false;
};
// The path of a file on the way, spelled out only where an explanation names it: a directory's
// path, with a name in it unless the path is the directory's own.
struct NamedPath {
  const std::string& place;
  const std::string* name = nullptr;
  std::string spelled() const {
    if (name == nullptr) return place;
    return place == "/" ? "/" + *name : place + "/" + *name;
  }
};
// The directory open on `fd`, at `path`, is passed on the way: every steerer so far must be able
// to search it; then its owner, whoever its ACL or mode lets change its names (unless it is
// sticky), and an ordinary user who mounted the file system it begins steer the rest of the
// way. `device` is the file system of the directory passed before it (0 at a walk's start).
// Joins `trail`. A steerer whose own trail this walk still follows is asked nothing here.
Passage pass_directory(int fd, const struct stat& info, const std::string& path, dev_t device,
                       Trail& trail, Steering& steering);
// The symbolic link at `path` is followed: its owner steers the rest of the way, and so, where
// the link has other names, does whoever may make names in `directory` (`holder` its status).
void pass_link(const struct stat& info, const std::string& path, int directory, const Trail& trail,
               Steering& steering);
// The file at the end of the way, open on `fd` (a path-only descriptor will do), is to be opened
// with `rights`: every steerer must be able to do that themselves. Where the file has other
// names, whoever could have made this one in `directory` steers it too. False when refused.
bool reach_file(int fd, const struct stat& info, const NamedPath& path, int directory,
                unsigned rights, const Trail& trail, Steering& steering);
// Whoever may change the file read on `fd` joins the steerers: its content may name other files.
void add_writers(int fd, const struct stat& info, const NamedPath& path, const Trail& trail,
                 Steering& steering);

}  // namespace host::posix
