#pragma once
// Rewriting a regular file in place, where it cannot be replaced as a whole (more than one hard
// link, a mount point of its own, a directory that takes no new file, an owner, group or
// attribute that a new file could not be given).
//
// The new bytes are staged in memory, in the run's own requests, and the file's room for each
// request is reserved on the disk as it is handed over, so that a full disk is reported at that
// request while the file is still untouched. At the commit the old bytes are read, the new ones
// go into the file in one request, the file is cut to the new length and flushed; when the
// write, the cut or the flush fails, the old bytes are put back. Until that write the file is
// the old one; a kill can leave it mixed only between the start of that write and the end of
// the cut, a power cut only until the flush has returned.
//
// Runs on one file wait for each other instead of interleaving: a reader holds a shared lock
// (flock) on a regular file for as long as it is open, the commit an exclusive one from reading
// the old bytes to the end of the flush.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "host/host.h"
#include "host/posix/file_identity.h"

namespace host::posix {

class InPlaceWriters {
 public:
  InPlaceWriters() = default;
  InPlaceWriters(const InPlaceWriters&) = delete;
  InPlaceWriters& operator=(const InPlaceWriters&) = delete;
  ~InPlaceWriters();

  // Starts a staged rewrite of the file open for writing on `target`: returns the handle the new
  // bytes go to, a descriptor of its own on the same file. Nothing when the file is not a
  // regular one: a device is written directly. `opened` is the file as its opening found it,
  // where that is known (the file on a descriptor never changes); else it is looked at.
  Result<std::optional<Handle>> begin(Handle target,
                                      const std::optional<FileIdentity>& opened = std::nullopt);
  bool owns(Handle h) const { return staged_.contains(h); }
  // Stages the bytes once room for them is reserved; none are stored when the medium has no
  // room. Writing zero bytes changes nothing: the file becomes exactly what was staged.
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  // Puts the staged bytes in the file as told above and closes the handle. A failure leaves
  // the old bytes (where the system lets them be put back); a file that cannot be had within
  // the wait, or whose wait a break request cuts short, is a sharing violation.
  Fault commit(Handle h);
  // Closes the handle; the file stays as it was.
  void abandon(Handle h);

 private:
  struct Staged {
    std::string bytes;      // the file's new content
    off_t reserved = 0;     // room reserved from offset 0 up to here
    bool reserving = true;  // false once the file system turned a reservation down
    bool readable = true;   // the handle can read the old bytes back
    off_t limit = -1;       // the file-size limit, -1 when there is none
  };

  // The commit while the handle is still open.
  Fault put_in_place(Handle h, const Staged& staged);

  std::map<Handle, Staged> staged_;
};

}  // namespace host::posix
