#pragma once
// Finding a file by its Linux path one name at a time, so that the run knows who could have
// chosen where the path leads. The walk takes the next name, looks it up in the directory at
// hand without following a link and goes on from what it found: a directory is entered; a
// symbolic link is read through its own opening and its text put in front of the names left,
// from the root when it begins with a slash, else from the directory that holds it. One budget
// of links serves the whole lookup, the last name's links included, as many as the kernel
// follows (40): the next one fails with ELOOP. At each step the walk asks steerers.h once who
// may pass and who joins; it decides nothing of its own. The kernel's own lookup is never
// asked for more than one name, so what is noted is what was passed.

#include <sys/stat.h>

#include <string>

#include "host/posix/known_way.h"
#include "host/posix/way.h"

namespace host::posix {

// As many symbolic links as the kernel follows in one lookup.
inline constexpr int kLinkHops = 40;

// Opens the directory that holds the last name of `path` (that name is "." where the path ends
// in a slash or in ".."); false with errno set, EWOULDBLOCK where the rule refused a steerer's
// search. `way.steering` comes in with those who steer the opening from its start. With
// `known`, a directory kept there is used instead of walking again, and the one reached is kept.
// With `way.finding`, the path's own names (those after the finding's first `exact`) may be
// stored in another letter case: a name not found as spelled is looked for in a listing of the
// directory in hand, and where the walk stops short for want of a name, or at a directory that
// may not be searched or listed, the finding tells where and why, as drives.h tells it.
bool open_way(const std::string& path, Way& way, KnownWay* known = nullptr);
// The opening of `way.name`, the path's last name, in `way.directory` failed with `error`,
// having found `found` there (zero where it found nothing). Where nothing is there as spelled
// (no link followed to it) and the finding lets the name be stored in another case, the
// directory is listed: the spelling it stores takes its place (true, to be opened again). False
// otherwise, with errno `error`, or the finding told why where the listing found no such name or
// could not be made.
bool find_in_any_case(Way& way, int error, const struct stat& found);
// `way.name` in `way.directory` is a symbolic link: `way` becomes the directory and the name it
// leads to. A link that leads to a directory itself ends in the name "." of that directory.
// False with errno set (ELOOP once the lookup's links are spent).
bool follow_link(Way& way);

}  // namespace host::posix
