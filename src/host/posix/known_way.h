#pragma once
// The directory an absolute path's leading names led to, kept with who could have chosen the way
// to it, for the next names opened in it or below it: the settings file and the target usually
// share one, the target's reading and writing always do. The kept descriptor is that very directory
// even if it is renamed meanwhile; only someone the kept steering names (or root, or the run's own
// user) could have renamed it, so what the rule is asked about is what a new walk would tell. Only
// a way no one but the run's own user and root could have chosen is kept or lent. The kept
// directory is lent as that very descriptor, never a copy: the way and the known way share it.

#include <string>
#include <vector>

#include "host/posix/descriptor.h"
#include "host/posix/way.h"

namespace host::posix {

class KnownWay {
 public:
  // The leading part of the path the kept directory was reached by; empty when none is kept.
  const std::string& leading() const { return leading_; }
  // Lends `way` the kept directory, and what was known of the way to it, when `leading` is the
  // leading part of the path it was reached by; false when it walks anew.
  bool lend(const std::string& leading, Way& way) const;
  // Keeps the directory `way` reached by `leading`, shared with `way`.
  void keep(const std::string& leading, const Way& way);
  // The directory `way` holds is to be locked, its lock to end when its holder closes it: the
  // known way lets go of what it kept, so that `way` holds its directory alone and nothing kept
  // shares the open description that holds the lock.
  void give(const Way& way);
  // A directory a walk passed on the way, or one kept before: left open for the process's end
  // (its close reports nothing and holds nothing back) while there are few, else closed; given
  // back at once where the process runs out of descriptors (spare_descriptors.h).
  void leave(WayDirectory passed);

 private:
  std::string leading_;
  WayDirectory directory_;
  Way kept_;  // what was known of the way, its directory aside
};

}  // namespace host::posix
