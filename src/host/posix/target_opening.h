#pragma once
// The file to be rewritten, opened for writing through the directory that holds it, and that
// directory locked for the run's turn.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/posix/file_identity.h"
#include "host/posix/file_opening.h"
#include "host/posix/path_walk.h"

namespace host::posix {

// Closes a target's directory and the descriptor that holds its lock, either of them -1.
void close_home(int directory, int lock);

class TargetOpenings {
 public:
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
  // A target opened by open and not yet taken.
  struct Target {
    Home home;
    std::string name;  // its name in the directory
    struct statx status {};
    // A program runs from it: it was opened for reading and may only be replaced as a whole.
    bool busy = false;
  };

  TargetOpenings() = default;
  TargetOpenings(const TargetOpenings&) = delete;
  TargetOpenings& operator=(const TargetOpenings&) = delete;
  ~TargetOpenings();

  // Opens the file at `path` for writing with `flags`, through its directory as above, and
  // gives its file type and permission bits (0 when they cannot be read) and which file it is
  // in `identity`; -1 with errno set when it cannot be opened (`identity` then tells the file
  // found, where it was looked at before the opening failed). A regular file that can be
  // replaced whole stays known, with its locked directory, until take or forget. Who could
  // have chosen the file goes in `steering`; a file that `rule` refuses is never opened
  // (EWOULDBLOCK). With `known`, the directory kept there is taken instead of walking again.
  // A file a program runs from (text busy) that can be replaced whole is opened for reading
  // instead: its replacement never writes it. With `finding`, the path's names may be stored in
  // another case (open_way).
  int open(const std::string& path, int flags, FileIdentity& identity, Steering& steering,
           const OpeningRule& rule, KnownWay* known, NameFinding* finding = nullptr);
  // What was kept for `target`, handed over to the replacement; nothing when it is to be
  // written in place.
  std::optional<Target> take(Handle target);
  // The host has closed `target`: its directory is closed and the lock ends.
  void forget(Handle target);
  // A descriptor that holds no lock and whose close tells nothing more about a replacement: it
  // is closed when the next target is opened or this object goes, which a process that ends
  // right after never pays.
  void close_later(int fd) { finished_.push_back(fd); }
  // Closes what close_later kept: when the replacement failed, the target kept its name.
  void close_finished();

 private:
  std::map<Handle, Target> targets_;
  std::vector<int> finished_;  // see close_later
};

}  // namespace host::posix
