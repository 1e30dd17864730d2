#pragma once
// Whole replacement of a rewritten file on Linux. The new bytes go to a temporary file created
// beside the target (host/shared/temporary_name.h), which takes the target's owner, group,
// extended attributes and permission bits and then takes the target's place in one exchange of
// names, so that the target is at every moment either the old file or the complete new one.
//
// The target is opened for writing through its directory, which is locked for the run's turn
// (target_opening.h).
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
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/posix/path_walk.h"
#include "host/posix/target_opening.h"

namespace host::posix {

class Replacements {
 public:
  Replacements() = default;
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;
  ~Replacements();

  // Opens the file at `path` for writing through its directory (TargetOpenings::open).
  int open_target(const std::string& path, int flags, FileIdentity& identity, Steering& steering,
                  const OpeningRule& rule = {}, KnownWay* known = nullptr,
                  NameFinding* finding = nullptr) {
    return targets_.open(path, flags, identity, steering, rule, known, finding);
  }
  int open_target(const std::string& path, int flags, FileIdentity& identity) {
    Steering unused;
    return open_target(path, flags, identity, unused);
  }
  // The host has closed `target` (a handle open_target gave); what was kept for it goes.
  void forget(Handle target) { targets_.forget(target); }

  // Creates the replacement for the file open on `target`; nothing when the file is to be
  // written in place. `for_others`: users other than root and the run's own could have chosen
  // the target, and the new file gets what their own write would give it (no set-user-id bit,
  // no set-group-id bit on a file its group may execute, no file capabilities).
  Result<std::optional<Handle>> begin(Handle target, bool for_others);
  // Gives the replacement the target's permission bits, flushes it, exchanges it with the
  // target and flushes the directory, then removes the old file. A failure leaves the old
  // target in place and removes the replacement; only when the old file cannot be put back
  // does it stay under the replacement's temporary name. Closes the replacement either way.
  Fault commit(Handle replacement);
  // Closes and removes the replacement; the target stays as it was.
  void abandon(Handle replacement);
  // See TargetOpenings::close_later and close_finished.
  void close_later(int fd) { targets_.close_later(fd); }
  void close_finished() { targets_.close_finished(); }
  // Whether the directory holds the lock of a replacement begun (not the target and new file).
  bool locked_by_directory(Handle replacement) const {
    const auto found = staged_.find(replacement);
    return found != staged_.end() && found->second.home.lock < 0;
  }
  // What the last failed commit left under temporary names, in words; empty when it left
  // nothing. Taken once.
  std::string take_leftover_note() { return std::exchange(leftover_note_, {}); }

 private:
  struct Staged {
    TargetOpenings::Home home;
    std::string name;         // the replacement's name in the directory
    std::string target_name;  // the target's name in the directory
    mode_t mode = 0;          // the target's permission bits, set-id bits included
    // The target's file capabilities, given again after the last write.
    std::optional<std::vector<char>> capability;
    struct statx target {};  // the target as it was opened
  };

  // How many fresh temporary names are tried before a taken one fails the replacement.
  static constexpr int kNameAttempts = 16;
  // A fresh temporary name (host/shared/temporary_name.h).
  std::string next_name();
  // Creates a new file exclusively in the staged directory, mode 0600, and names it in
  // `staged`; -1 with errno set when it cannot be created.
  int create_temp(Staged& staged);
  // A path-only descriptor that keeps the old file known through the rename, taken through
  // its second name `backup` where that shows the old file, else through the target's name;
  // -1 when the target's name no longer holds the old file.
  int keeper_of(int dir, const std::string& backup, const Staged& staged);
  // Puts the replacement in the target's place when the file system cannot exchange names
  // (replacement_by_rename.cpp, with after_failed_rename).
  Fault replace_by_rename(Handle replacement, Staged staged);
  // After a failed rename over the target: the old file is put back under the target's name
  // when the name holds nothing, before anything is removed; what cannot be put back stays
  // under its temporary name, noted in leftover_note_.
  Fault after_failed_rename(Handle replacement, const Staged& staged, const std::string& backup,
                            int error);
  // Closes what the run itself holds open of the target, the lock's descriptor included (the
  // new file holds the lock too): SMB servers refuse a rename over a file open anywhere.
  void release_target(Staged& staged);
  // The three ends of a commit. Committed: the new file is in place; it is closed, or left open
  // to close_later when it holds no lock (`now` closes it at once). Discarded: the new file is
  // removed, the target is as it was. Left: the names are in doubt, nothing is removed (the old
  // file may stay under the temporary name). Each closes the directory, which ends the lock.
  Fault committed(Handle replacement, const Staged& staged, bool now);
  Fault discarded(Handle replacement, const Staged& staged, int error);
  // `replacement` -1 when the new file is closed already.
  Fault left(Handle replacement, const Staged& staged, int error);
  void discard(Handle replacement, const Staged& staged);

  TargetOpenings targets_;
  std::map<Handle, Staged> staged_;
  std::uint64_t name_state_ = 0;
  std::string leftover_note_;
};

}  // namespace host::posix
