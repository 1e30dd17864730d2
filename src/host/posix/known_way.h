#pragma once
// The directory an absolute path's leading names led to, kept with who could have chosen the way
// to it, for the next names opened in it: the settings file and the target usually share one, the
// target's reading and writing always do. The kept descriptor is that very directory even if it
// is renamed meanwhile; only someone the kept steering names (or root, or the run's own user)
// could have renamed it, so what the rule is asked about is what a new walk would tell. Only a
// way no one but the run's own user and root could have chosen is kept or lent.

#include <string>
#include <vector>

#include "host/posix/descriptor.h"
#include "host/posix/way.h"

namespace host::posix {

class KnownWay {
 public:
  // Gives `way` (a copy of) the kept directory when `leading` is the leading part of the path
  // it was reached by; false when it walks anew.
  bool lend(const std::string& leading, Way& way) const;
  // Keeps (a copy of) the directory `way` reached by `leading`.
  void keep(const std::string& leading, const Way& way);
  // The directory `way` holds is to be locked: nothing stays kept that could share its lock.
  void give(const Way& way);
  // A directory a walk passed on the way: left open for the process's end (its close reports
  // nothing and holds nothing back) while there are few, else closed.
  void leave(Descriptor passed);

 private:
  std::vector<Descriptor> passed_;
  std::string leading_;
  Descriptor directory_;
  Way kept_;  // what was known of the way, its directory aside
};

}  // namespace host::posix
