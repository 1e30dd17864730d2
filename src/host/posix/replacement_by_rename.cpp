#include "host/posix/replacement.h"

// The replacement where the file system cannot exchange names: one rename over the target,
// the old file kept under a second name until the new one is durable, and put back after a
// rename that failed (replacement.h).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "host/posix/directory_names.h"
#include "host/posix/errors.h"
#include "host/posix/file_identity.h"
#include "host/posix/retry.h"

namespace host::posix {
namespace {

// Errors of a hard link that say the file system has none (FAT, exFAT): the replacement then
// takes the plain rename. Any other error fails the run with the target untouched.
bool no_hard_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK ||
         error == EXDEV;
}

}  // namespace

Fault Replacements::replace_by_rename(Handle replacement, Staged staged) {
  const int dir = staged.home.directory;
  const char* temp = staged.name.c_str();
  const char* target = staged.target_name.c_str();
  // The rename gives the target's name the spelling it is given; the stored one is given back
  // afterwards by a rename of that name alone (a rename over the stored spelling, which the
  // driver may hold as another file than the one opened, can bring exfat-fuse down).
  const std::string stored = stored_spelling(dir, staged.target_name, staged.target);
  // A second name for the old file keeps it until the new name is durable, where the file
  // system allows hard links.
  std::string backup;
  for (int attempt = 0; attempt < kNameAttempts && backup.empty(); ++attempt) {
    std::string name = next_name();
    if (again([&] { return ::linkat(dir, target, dir, name.c_str(), 0); }) == 0) {
      backup = std::move(name);
    } else if (errno != EEXIST) {
      if (no_hard_links(errno)) break;
      return discarded(replacement, staged, errno);
    }
  }
  // The run lets go of the target before the rename: an SMB server refuses a rename over a
  // file open anywhere (the client then marks the target's name for removal itself), and the
  // NFS client renames a name still in use away first, in a call of its own. A path-only
  // descriptor keeps the old file known, taken through its second name; only where that name
  // shows another number (a FUSE driver numbers each name) through the target's name.
  const int keeper = keeper_of(dir, backup, staged);
  if (keeper < 0) {
    // Someone put another file under the target's name: the second name, which may be the
    // old file's last, stays.
    if (!backup.empty()) leftover_note_ = "the old file is kept as " + backup;
    return discarded(replacement, staged, EWOULDBLOCK);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const keeping{keeper};
  release_target(staged);
  if (again([&] { return ::renameat(dir, temp, dir, target); }) != 0) {
    const int error = errno;
    struct statx ours {};
    const bool known = status_of(replacement, ours);
    // A rename that answers a failure and still took place is taken for done.
    if (!known || named(dir, staged.target_name, ours) != Named::file) {
      return after_failed_rename(replacement, staged, backup, error);
    }
  }
  if (!flush_names(dir, staged.home.flushable, replacement)) {
    const int error = errno;
    if (backup.empty()) return left(replacement, staged, error);  // the old file is gone already
    // The old file back under its name, the new file closed first so that nothing holds it.
    ::close(replacement);
    if (again([&] { return ::renameat(dir, backup.c_str(), dir, target); }) != 0 ||
        named(dir, staged.target_name, staged.target) != Named::file) {
      leftover_note_ = "the old file is kept as " + backup;
    }
    return left(-1, staged, error);
  }
  if (!backup.empty()) again([&] { return ::unlinkat(dir, backup.c_str(), 0); });
  if (stored != staged.target_name &&
      again([&] { return ::renameat(dir, target, dir, stored.c_str()); }) == 0) {
    flush_names(dir, staged.home.flushable, replacement);
  }
  return committed(replacement, staged, true);
}

Fault Replacements::after_failed_rename(Handle replacement, const Staged& staged,
                                        const std::string& backup, int error) {
  const int dir = staged.home.directory;
  const Named now = named(dir, staged.target_name, staged.target);
  // The CIFS client answers a rename that the server refused over a file another handle holds
  // open (EACCES, EEXIST) after it has asked the server to remove the target's name itself: the
  // name goes when the last of those handles closes, and no look now can tell that it stays.
  const bool name_in_doubt = error == EACCES || error == EEXIST;
  if (now == Named::file && !name_in_doubt && opens_as(dir, staged.target_name, staged.target)) {
    // The target kept its name: its second name and the new file go.
    if (!backup.empty()) again([&] { return ::unlinkat(dir, backup.c_str(), 0); });
    return discarded(replacement, staged, error);
  }
  // A name left empty gets the old file back (a link, which takes no name that is taken);
  // only then do the temporary names go.
  if (now == Named::none && !backup.empty() &&
      again([&] { return ::linkat(dir, backup.c_str(), dir, staged.target_name.c_str(), 0); }) ==
          0 &&
      named(dir, staged.target_name, staged.target) == Named::file) {
    again([&] { return ::unlinkat(dir, backup.c_str(), 0); });
    return discarded(replacement, staged, error);
  }
  // Whatever the name holds now is not the run's to remove: the old file keeps its second name
  // and the new file its temporary one.
  leftover_note_ = backup.empty()
                       ? "the new file is kept as " + staged.name
                       : "the old file is kept as " + backup + " and the new one as " + staged.name;
  return left(replacement, staged, error);
}

}  // namespace host::posix
