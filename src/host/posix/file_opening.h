#pragma once
// A file opened by its path once the rule allows it: the walk (path_walk.h) reaches the
// directory that holds the last name; the name is first opened as a path only, which acts on
// nothing; a link there is followed within the lookup's budget; the file found is noted in the
// way's steering (steerers.h) and the rule asked about it; only then is that very file opened.
// The one look at the file gives its type, owner, group, mode, links and number, and for an
// opening that reads it, its size and times as well.

#include <sys/stat.h>

#include <functional>
#include <string>

#include "host/posix/known_way.h"
#include "host/posix/way.h"

namespace host::posix {

// Opens the file `way.name` names in `way.directory` with `flags`, following a link there
// (follow_link), once `rule` allows the file. Before each directory the last name is looked up
// in (the first one included), `entering` is asked, if given. The file found is noted in
// `way.steering` and its status put in `info` (left zero where nothing was found; for an
// opening that reads the file, st_size, st_mtim and st_ctim too, where the file system gives
// them, else zero); -1 with errno set, EWOULDBLOCK for a refused file. `way` is left at the
// directory of the last name looked up. In a closed directory that no one else could have steered
// the way to, the name is opened at once, without following a link, and looked at through the
// descriptor opened; its status then also goes in `*opened` (left zero otherwise).
int open_last(Way& way, int flags, const OpeningRule& rule, struct stat& info,
              struct statx* opened = nullptr, const std::function<void(const Way&)>& entering = {});

// Opens `path` with `flags` one name at a time (open_way, then open_last); its status goes in
// `info`. -1 with errno set. `steering` comes in with those who steer the opening from its
// start and goes out with who could have chosen the file, and the refusal if there was one.
int open_walking(const std::string& path, int flags, const OpeningRule& rule, Steering& steering,
                 struct stat& info, KnownWay* known = nullptr);

}  // namespace host::posix
