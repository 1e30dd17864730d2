#pragma once
// Who mounted a file system: an ordinary user who did (a FUSE file system, which records them
// as its user_id; a medium mounted with the "user" option, which the mount tool records in
// /run/mount/utab) chose every name and owner it shows. Mounts that root made name nobody.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace host::posix {

// The mount tables of one run, read once and shared by the crossings of all its walks: the
// mount table is read on the first crossing, and read anew only for a file system it does not
// list (one mounted since, whose mounter must not pass unseen); the mount tool's table is read
// only where a line of the device leaves the mounter open, and anew with the mount table.
// The table read is used again only while no mount or unmount has come since (`changed`): a
// file system unmounted meanwhile frees its device number, and one another user mounts next
// takes it, so an old line of the number would pass their mount for the one that had it.
// A device that even the table read anew does not list is looked up by the mount the walk's
// descriptor is on: a subvolume shows a device of its own within its file system's mount; a
// mount the table does not list at all was taken off the tree after the walk entered it (its
// mounter may have done so, to pass unseen) and counts as another user's.
class MountTables {
 public:
  using Reader = std::function<std::string()>;
  // The mount's number in the mount table; nothing where the system does not tell.
  using MountId = std::function<std::optional<unsigned long>()>;
  // Whether the mount table may have changed since it was last read.
  using Changed = std::function<bool()>;
  // `fstab`: the text of /etc/fstab, read once; a mount point it lets ordinary users mount on
  // counts as another user's where the mount tool records no one.
  MountTables(
      Reader mountinfo, Reader utab, Changed changed = [] { return false; }, Reader fstab = {});

  // The ordinary user who mounted the file system on device `device`, if one did (-1: a user
  // not known), `mount_id` the mount the walk is on.
  std::optional<uid_t> mounter_of(dev_t device, const MountId& mount_id);

 private:
  Reader read_mountinfo_;
  Reader read_utab_;
  Changed changed_;
  std::optional<std::string> mountinfo_;
  std::optional<std::string> utab_;
  std::string fstab_;
};

// The ordinary user who mounted the file system open on `fd` (`info` its status), which the
// walk entered at `path`, if one did, from this machine's tables (/proc/self/mountinfo and
// /run/mount/utab). A file system that is not FUSE's, still on the tree at `path` (its very
// mount), while /etc/fstab lets no ordinary user mount anything and the mount tool records no
// mount by the "user" option, was mounted by no ordinary user: the mount table is read only for
// the others. A mount point /etc/fstab lets ordinary users mount on counts as another user's
// where the mount tool records no one (a "users" mount leaves no record).
std::optional<uid_t> mounter_of(int fd, const struct stat& info, const std::string& path);

// The same, read from the texts of /proc/self/mountinfo, /run/mount/utab and /etc/fstab.
std::optional<uid_t> mounter_in(const std::string& mountinfo, const std::string& utab, dev_t device,
                                const std::string& fstab = {});

}  // namespace host::posix
