#pragma once
// Looks at the names of a target's directory during its replacement: which spelling the
// directory stores, what a name holds now against a known file, a descriptor that keeps a
// named file known, and the flush that makes the names durable.

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace host::posix {

// The entry of the directory open for reading on `directory` that `name` names, ASCII letter
// case aside: an entry spelled exactly as `name` wins, otherwise the first match in byte order;
// nothing when none matches, or when the listing fails (`error` then tells why, else 0). The
// entries are read straight from the descriptor, from where it stands: a fresh one or one put
// back at its start.
std::optional<std::string> entry_in_any_case(int directory, std::string_view name, int& error);

// The spelling under which the directory stores the target, named `name` in another letter
// case: a file system that finds names in any case (FAT, exFAT) finds `TARGET.TXT` stored as
// `Target.txt`, and a rename over it stores the name it is given. Such a file system lists no
// entry spelt `name` and one in another case; its drivers through FUSE give each spelling a
// number of its own, so the entry is known by its name and kind. `name` when there is none.
std::string stored_spelling(int directory, const std::string& name, const struct statx& file);

// What a name in a directory holds, against a file whose status is known: that file, another
// file, nothing, or what a look that failed for another reason (an I/O error) cannot tell. The
// look asks the server of a network file system (a status the client kept from before a failed
// rename may show a name that the server has already marked for removal).
enum class Named { file, other, none, unknown };
Named named(int directory, const std::string& name, const struct statx& file);

// Whether `name` opens as `file`: an SMB server keeps a name it has marked
// for removal (a client's removal of a file another handle holds open) until the last handle
// goes, shows its status, and refuses to open it. Such a name is not the old file's to keep.
bool opens_as(int directory, const std::string& name, const struct statx& file);

// A path-only descriptor of `name` when it holds `file`: it keeps the file known (its number
// cannot go to another) while the run holds no other descriptor of it, and opens nothing on
// a server. -1 otherwise.
int path_only(int directory, const std::string& name, const struct statx& file);

// Makes the names of a directory durable: its own fsync, or, for a directory that could only
// be opened as a path, a sync of the whole file system through the file in it.
bool flush_names(int directory, bool flushable, int file_in_it);

}  // namespace host::posix
