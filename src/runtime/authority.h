#pragma once
// Whose authority a rewrite may use. A run writes a file only where nobody but its own user and
// the administrator could have chosen which file that is, or where the one who could is the
// file's own owner: whoever owns a directory or a link on the way to it, or the settings file
// that named it (or may change one of them), can point the run at any file, and so gains
// nothing they could not do themselves only when the file is already theirs. A directory or a
// settings file that a whole group or every user may change is steered by anyone. A settings
// file that someone else chose must be one they could read: theirs, or readable by all. A file
// that every user may write is nobody's to gain: whoever chose it could have written it.

#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace authority {

// What the run learned of the files it read, by full path.
using ReadSteering = std::vector<std::pair<std::string, host::Steering>>;

// Whether the file opened for writing at `full_path`, with `target` its steering, is one that
// someone besides the run's user, root and the file's owner could have chosen.
bool steered_by_others(const std::string& full_path, const host::Steering& target,
                       const ReadSteering& read);

// Whether a file found by a path may be opened at all: a device or pipe, whose opening may act
// by itself, only where nobody but its owner, the run's user and root could have chosen it.
bool may_open(const host::Steering& file);

}  // namespace authority
