#pragma once
// Who may steer a run: a run does nothing that every user who could have steered it (other than
// root and the run's own user) could not do themselves. Whoever could change a directory on the
// way to a file, a link followed, a file system mounted there, or a file read that named it (the
// settings file), steers every opening that follows from it; the host checks, before it opens
// anything on their behalf, that each of them may search every directory of the way, and read,
// write or open the file as the opening would, and tells the first thing one of them may not do.

#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace authority {

// What the run learned of the files it read, by full path.
using ReadSteering = std::vector<std::pair<std::string, host::Steering>>;

// Who steers an opening of `full_path` (empty for a device) from its start: whoever steered a
// file read before from another path, whose content chose what is opened now.
std::vector<host::Steerer> steerers_of(const std::string& full_path, const ReadSteering& read);

// Whether an opening may go on: none of those who steer it was refused anything it does.
bool may_open(const host::Steering& file);

}  // namespace authority
