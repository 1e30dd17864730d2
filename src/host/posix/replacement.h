#pragma once
// Whole replacement of a rewritten file on Linux. The new bytes go to a temporary file created
// beside the target (host/shared/temporary_name.h), which takes the target's owner, group,
// extended attributes and permission bits and then takes the target's place in one exchange of
// names, so that the target is at every moment either the old file or the complete new one.
//
// The target is opened for writing through its directory: the directory is opened first, then
// the name in it (a symbolic link is followed one link at a time, each from the directory that
// holds it), so the directory in hand is the one that really holds the opened file, and every
// later step (the new file, the exchange, the removal, the flushes) works on that directory's
// descriptor only. The directory is locked (flock) from that opening to the end of the
// replacement, so runs on one directory take their turns: a run opens the target only while no
// other run is replacing it. A run waits for the lock up to ten seconds, then goes on without
// it (anyone who may read the directory can hold it; the checks of the file's identity around
// the exchange keep the target whole without it); an ending signal cuts the wait short. A directory
// that may be searched but not read cannot be locked; there the target file itself and the new file
// are locked instead, and the name is checked to still hold the locked file.
//
// A file is written in place instead when a whole replacement would change what the path is
// or who may use it: not a regular file, more than one hard link, a mount point of its own, a
// directory in which no file can be created, an owner, group or attribute that cannot be given
// to the new file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/posix/path_walk.h"

namespace host::posix {

// A file's type and permission bits, and which file it is on which file system.
struct FileIdentity {
  mode_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;

  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

class Replacements {
 public:
  Replacements() = default;
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;
  ~Replacements();

  // Opens the file at `path` for writing with `flags`, through its directory as above, and
  // gives its file type and permission bits (0 when they cannot be read) and which file it is
  // in `identity`; -1 with errno set when it cannot be opened. A regular file stays known for
  // begin until forget.
  // Who could have chosen the file goes in `steering`.
  // A file that `rule` refuses is never opened (EWOULDBLOCK).
  // With `known`, the directory kept there is taken instead of walking again.
  int open_target(const std::string& path, int flags, FileIdentity& identity, Steering& steering,
                  const OpeningRule& rule = {}, KnownWay* known = nullptr);
  int open_target(const std::string& path, int flags, FileIdentity& identity) {
    Steering unused;
    return open_target(path, flags, identity, unused);
  }
  // The host has closed `target` (a handle open_target gave); what was kept for it goes.
  void forget(Handle target);

  // Creates the replacement for the file open on `target`; nothing when the file is to be
  // written in place.
  Result<std::optional<Handle>> begin(Handle target);
  // Gives the replacement the target's permission bits, flushes it, exchanges it with the
  // target and flushes the directory, then removes the old file. A failure leaves the old
  // target in place and removes the replacement; only when the old file cannot be put back
  // does it stay under the replacement's temporary name. Closes the replacement either way.
  Fault commit(Handle replacement);
  // Closes and removes the replacement; the target stays as it was.
  void abandon(Handle replacement);
  // A descriptor that holds no lock and whose close tells nothing more about a replacement: it
  // is closed when the next target is opened or this object goes, which a process that ends
  // right after never pays.
  void close_later(int fd) { finished_.push_back(fd); }
  // Closes what close_later kept: when the replacement failed, the target kept its name.
  void close_finished();
  // Whether the directory holds the lock of a replacement begun (not the target and new file).
  bool locked_by_directory(Handle replacement) const {
    const auto found = staged_.find(replacement);
    return found != staged_.end() && found->second.home.lock < 0;
  }

 private:
  // The directory that holds a target, opened and locked.
  struct Home {
    int directory = -1;
    bool flushable = true;  // false when it could only be opened as a path
    // Only the run's own user and root may change the names in it.
    bool closed = false;
    int lock = -1;  // the descriptor that holds the lock when it is not the directory
    // The wait for the lock was given up for a pending ending signal: the run ends at its next
    // step, and a replacement begun here is never put in place.
    bool given_up = false;
  };
  // A target opened by open_target and not yet begun.
  struct Target {
    Home home;
    std::string name;  // its name in the directory
    struct statx status {};
  };
  struct Staged {
    Home home;
    std::string name;         // the replacement's name in the directory
    std::string target_name;  // the target's name in the directory
    mode_t mode = 0;          // the target's permission bits, set-id bits included
    struct statx target {};   // the target as it was opened
  };

  // A fresh temporary name (host/shared/temporary_name.h).
  std::string next_name();
  // Creates a new file exclusively in the staged directory, mode 0600, and names it in
  // `staged`; -1 with errno set when it cannot be created.
  int create_temp(Staged& staged);
  // Puts the replacement in the target's place when the file system cannot exchange names.
  Fault replace_by_rename(Handle replacement, const Staged& staged);
  // The three ends of a commit. Committed: the new file is in place; it is closed, or left open
  // to close_later when it holds no lock (`now` closes it at once). Discarded: the new file is
  // removed, the target is as it was. Left: the names are in doubt, nothing is removed (the old
  // file may stay under the temporary name). Each closes the directory, which ends the lock.
  Fault committed(Handle replacement, const Staged& staged, bool now);
  Fault discarded(Handle replacement, const Staged& staged, int error);
  Fault left(Handle replacement, const Staged& staged, int error);
  void discard(Handle replacement, const Staged& staged);

  std::map<Handle, Target> targets_;
  std::map<Handle, Staged> staged_;
  std::vector<int> finished_;  // see close_later
  std::uint64_t name_state_ = 0;
};

}  // namespace host::posix
