#pragma once
// Whole replacement of a rewritten file on Linux. The new bytes go to a temporary file created
// beside the target (".KOSLAN-" and random characters), which takes the target's owner, group,
// extended attributes and permission bits and then takes the target's place in one rename, so
// that the target is at every moment either the old file or the complete new one.
//
// A file is written in place instead when a whole replacement would change what the path is
// or who may use it: not a regular file, more than one hard link, a mount point of its own, a
// directory in which no file can be created, an owner, group or attribute that cannot be given
// to the new file.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host::posix {

// The prefix of every temporary file; a file whose name begins with it is never a target.
inline constexpr std::string_view kReplacementPrefix = ".KOSLAN-";

class Replacements {
 public:
  Replacements() = default;
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;
  ~Replacements();

  // Creates the replacement for the regular file open on `target`; nothing when the file is to
  // be written in place.
  Result<std::optional<Handle>> begin(Handle target);
  // Gives the replacement the target's permission bits, flushes it, puts it in the target's
  // place and flushes the directory. Any failure leaves the target as it was (where the file
  // system cannot exchange two names, a failing directory flush comes after the rename) and
  // removes the replacement. Closes the replacement either way.
  Fault commit(Handle replacement);
  // Closes and removes the replacement; the target stays as it was.
  void abandon(Handle replacement);

 private:
  struct Staged {
    int directory = -1;       // the target's directory
    bool flushable = true;    // false when the directory could only be opened as a path
    std::string name;         // the replacement's name in the directory
    std::string target_name;  // the target's name in the directory
    mode_t mode = 0;          // the target's permission bits, set-id bits included
  };

  // A fresh name: the prefix and random characters.
  std::string next_name();
  // Creates the replacement exclusively in the staged directory, mode 0600; -1 with errno set
  // when it cannot be created.
  int create_temp(Staged& staged);
  void discard(Handle replacement, const Staged& staged);

  std::map<Handle, Staged> staged_;
  std::uint64_t name_state_ = 0;
};

}  // namespace host::posix
