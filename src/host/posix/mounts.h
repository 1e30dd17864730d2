#pragma once
// Who mounted a file system: an ordinary user who did (a FUSE file system, which records them
// as its user_id; a medium mounted with the "user" option, which the mount tool records in
// /run/mount/utab) chose every name and owner it shows. Mounts that root made name nobody.

#include <sys/types.h>

#include <optional>
#include <string>

namespace host::posix {

// The ordinary user who mounted a file system on device `device`, if one did.
std::optional<uid_t> mounter_of(dev_t device);

// The same, read from the texts of /proc/self/mountinfo and /run/mount/utab.
std::optional<uid_t> mounter_in(const std::string& mountinfo, const std::string& utab,
                                dev_t device);

}  // namespace host::posix
