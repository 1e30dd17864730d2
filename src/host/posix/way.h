#pragma once
// The directory a walk reached and who could have chosen the way to it (see path_walk.h).

#include <sys/types.h>

#include <functional>
#include <string>

#include "host/host.h"
#include "host/posix/descriptor.h"
#include "host/posix/steerers.h"

namespace host::posix {

// The rule an opening is checked against (Host::set_opening_rule); empty: none.
using OpeningRule = std::function<bool(const Steering&)>;

// The directory that holds a name, opened, and who could have chosen the way to it.
struct Way {
  Descriptor directory;
  bool readable = true;  // false when the directory could only be opened as a path
  // Only the run's own user and root may make or change names in `directory` (a sticky one
  // that others may write is not closed: they may make new names there): no one else can have
  // put a device, a pipe or a second name of a file there.
  bool closed = false;
  dev_t device = 0;   // the file system of `directory`
  std::string name;   // the last name of the path, in `directory`
  std::string place;  // the path of `directory`, for an explanation
  Trail trail;        // the directories passed to reach it
  // Who could have chosen the way: those who steer the opening from its start, then whoever
  // the walk found.
  Steering steering;
  const OpeningRule* rule = nullptr;  // asked at every refusal
  int links = 0;                      // the symbolic links this lookup has followed
};

// No one but the run's own user and root could have chosen the way.
inline bool chosen_by_run_only(const Steering& steering) {
  return steering.steerers.empty();
}

}  // namespace host::posix
