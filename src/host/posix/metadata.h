#pragma once
// What a replacement takes of the file it replaces, so that it is the same file to everyone who
// uses it: the owner and group, the extended attributes (ACLs, security labels and the like),
// the set-id bits and, at the commit, the permission bits. A piece that cannot be given where
// the new file does not have it anyway makes the target one to be written in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <vector>

namespace host::posix {

// How giving the metadata went: done, the target is to be written in place, or a failure.
struct Given {
  enum class Kind { done, in_place, failed };
  Kind kind = Kind::done;
  int error = 0;
};

// Gives the new file `temp` the owner and group, extended attributes and set-id bits of the
// target open on `target`, whose status is `status` and permission bits `mode`. The target's
// file capabilities go to `capability` too, to be given again after the last write, which
// takes them from the file; without `capability` they are not given at all.
Given give_metadata(int target, int temp, const struct statx& status, mode_t mode,
                    std::optional<std::vector<char>>* capability);
// Gives `temp` the permission bits `mode`, last, as every write before clears the set-id bits.
// False with errno set when they cannot be given and the file does not show them already.
bool give_mode(int temp, mode_t mode);
// Gives `temp` the file capabilities `value` again after its last write; false with errno set
// when it does not hold them afterwards.
bool give_capability(int temp, const std::vector<char>& value);
// The permission bits a file of mode `mode` keeps after a write by a user who is not root: the
// set-user-id bit goes, and the set-group-id bit of a file its group may execute.
mode_t after_write_by_user(mode_t mode);

// The permission bits to create a file with in `directory` that is to hold the lines of the
// file open on `gone`, removed from its name: no one may use the new file who could not use
// that one. They are that file's without the set-id bits; or only its owner's where the new
// file's group (the directory's if it is set-group-ID, else the process's) would not be that
// file's, or where an access list would decide (that file's, or the directory's default).
mode_t bits_in_place_of(int gone, int directory);
// Once made: where the new file on `made` did not get the group foreseen, or got an access list,
// only its owner keeps any permission (nothing has been written to it yet).
void keep_to_owner_if_unforeseen(int made, int gone);

}  // namespace host::posix
