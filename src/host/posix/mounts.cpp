#include "host/posix/mounts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/posix/access_check.h"
#include "host/posix/accounts.h"
#include "host/posix/descriptor.h"
#include "host/posix/retry.h"
#include "host/posix/spare_descriptors.h"
#include "host/posix/system_files.h"

namespace host::posix {
namespace {

std::vector<std::string_view> words_of(std::string_view line, char separator) {
  std::vector<std::string_view> words;
  for (const std::string_view word : fields_of(line, separator)) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// The word `n` (from 0) of a line of words separated by spaces; empty where it has fewer.
std::string_view word_at(std::string_view line, std::size_t n) {
  for (;;) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    if (n == 0) return line.substr(0, end);
    if (end == std::string_view::npos) return {};
    line.remove_prefix(end);
    --n;
  }
}

std::optional<std::string> option(std::string_view options, std::string_view key) {
  for (const std::string_view word : words_of(options, ',')) {
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == '=') {
      return std::string(word.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// The user the mount tool recorded for a mount point mounted with the "user" option.
std::optional<uid_t> user_option_mounter(std::string_view utab_text, std::string_view mount_point) {
  for (const std::string_view line : lines_of(utab_text)) {
    std::string_view target;
    std::string_view options;
    for (const std::string_view word : words_of(line, ' ')) {
      if (word.starts_with("TARGET=")) target = word.substr(7);
      if (word.starts_with("OPTS=")) options = word.substr(5);
    }
    if (target != mount_point) continue;
    if (const auto name = option(options, "user")) return Accounts::of_machine().uid_of(*name);
  }
  return std::nullopt;
}

// Whether a line of /etc/fstab lets ordinary users mount a file system (the "user", "users",
// "owner" or "group" option) at `mount_point`, or anywhere when `mount_point` is empty.
bool user_mountable(std::string_view fstab_text, std::string_view mount_point) {
  for (const std::string_view line : lines_of(fstab_text)) {
    std::vector<std::string_view> fields;  // separated by spaces or tabs
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t start = line.find_first_not_of(" \t", at);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
      fields.push_back(line.substr(start, end - start));
      at = end;
    }
    if (fields.size() < 4 || fields[0].starts_with('#')) continue;
    if (!mount_point.empty() && fields[1] != mount_point) continue;
    for (const std::string_view word : words_of(fields[3], ',')) {
      if (word == "user" || word == "users" || word == "owner" || word == "group") return true;
    }
  }
  return false;
}

// /etc/fstab, read once: only root changes it.
const std::string& machine_fstab() {
  static const std::string text = contents_of("/etc/fstab");
  return text;
}

// What the mount table says of a device: whether a line lists it, and its ordinary mounter.
struct Finding {
  bool listed = false;
  std::optional<uid_t> mounter;
};

// What the mount table says of the lines whose field `field` is `wanted` (2: the device,
// 0: the mount's number); the mount tool's table is asked for only where a line needs it.
Finding find(const std::string& mountinfo_text, const std::function<const std::string&()>& utab,
             std::string_view fstab, std::size_t field, const std::string& wanted) {
  Finding finding;
  for (const std::string_view line : lines_of(mountinfo_text)) {
    // Only a line that names the device or mount wanted is cut into its words.
    if (word_at(line, field) != wanted) continue;
    const std::vector<std::string_view> fields = words_of(line, ' ');
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    finding.listed = true;
    const std::string_view type = fields[dash + 1];
    const std::string_view super_options = fields[dash + 3];
    if (type.rfind("fuse", 0) == 0) {
      const auto user = option(super_options, "user_id");
      // A FUSE file system that does not say who mounted it counts as another user's.
      if (!user) {
        finding.mounter = static_cast<uid_t>(-1);
        return finding;
      }
      const uid_t uid = static_cast<uid_t>(std::stoul(*user));
      if (!is_run_user_or_root(uid)) {
        finding.mounter = uid;
        return finding;
      }
    }
    const auto user = user_option_mounter(utab(), fields[4]);
    if (user && !is_run_user_or_root(*user)) {
      finding.mounter = user;
      return finding;
    }
    // A mount point that ordinary users may mount on, with no record of who did, counts as
    // another user's: a "users" mount leaves no record, and a user can keep the mount tool
    // from writing one (by holding its lock).
    if (!user && user_mountable(fstab, fields[4])) {
      finding.mounter = static_cast<uid_t>(-1);
      return finding;
    }
  }
  return finding;
}

// This process's mount table, kept open from its first reading: the kernel marks it for poll
// at every mount and unmount in the process's mount namespace since it was opened or last polled.
class MountTableWatch {
 public:
  std::string read() {
    if (!table_.valid()) {
      table_.reset(again([] { return ::open(kTable, O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    } else if (::lseek(table_.get(), 0, SEEK_SET) != 0) {
      table_.reset();
      return contents_of(kTable);
    }
    if (!table_.valid()) return std::string();
    return contents_of_descriptor(table_.get());
  }

  // Closes the table where the process needs the descriptor (the next reading opens it again):
  // true where it was open.
  bool let_go() {
    const bool open = table_.valid();
    table_.reset();
    return open;
  }

  // True where it cannot tell.
  bool changed() const {
    if (!table_.valid()) return true;
    pollfd watched{table_.get(), POLLPRI, 0};
    return again([&] { return ::poll(&watched, 1, 0); }) != 0;
  }

 private:
  static constexpr const char* kTable = "/proc/self/mountinfo";
  Descriptor table_;
};

// Whether the mount tool records no mount made with the "user" option ("user=" among a line's
// options): then no file system was mounted by an ordinary user but through FUSE.
bool records_no_user_mount(std::string_view utab_text) {
  for (const std::string_view line : lines_of(utab_text)) {
    for (const std::string_view word : words_of(line, ' ')) {
      if (word.starts_with("OPTS=") && option(word.substr(5), "user")) return false;
    }
  }
  return true;
}

// The mount the descriptor `fd` lies on, or the one `path` leads to (followed but for its last
// name) where `fd` is AT_FDCWD, with its status in `status`.
std::optional<std::uint64_t> mount_of(int fd, const char* path, int flags, struct statx& status) {
  if (again([&] { return ::statx(fd, path, flags, STATX_INO | STATX_MNT_ID, &status); }) != 0 ||
      (status.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return status.stx_mnt_id;
}

// Whether `path` leads to the directory open on `fd` (`info`) on the very mount the walk
// entered: that mount is on the tree there, not taken off it since. The same device and inode
// would not tell: a medium taken off and mounted again shows the same ones on a new mount,
// whose record the mount tool may have written after its table was read.
bool still_reached_by(int fd, const std::string& path, const struct stat& info) {
  struct statx entered {};
  struct statx reached {};
  const std::optional<std::uint64_t> mount = mount_of(fd, "", AT_EMPTY_PATH, entered);
  return mount && mount_of(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, reached) == mount &&
         makedev(reached.stx_dev_major, reached.stx_dev_minor) == info.st_dev &&
         reached.stx_ino == info.st_ino;
}

// The common crossing, decided without the mount table, whose reading costs more than the rest
// of a run's calls together: a file system that is not FUSE's, while /etc/fstab lets no ordinary
// user mount anything and the mount tool records no mount by one, was mounted by root (or by a
// system service) - provided it is still on the tree where the walk entered it. The mount tool's
// table is read after the entering and the look at the path after that, so a mount by the "user"
// option that its user takes off the tree in between fails the look, even where the medium is
// mounted there again, and the mount table decides.
bool mounted_by_no_user(int fd, const struct stat& info, const std::string& path) {
  struct statfs system {};
  if (again([&] { return ::fstatfs(fd, &system); }) != 0 ||
      system.f_type == static_cast<decltype(system.f_type)>(FUSE_SUPER_MAGIC)) {
    return false;
  }
  return !user_mountable(machine_fstab(), {}) &&
         records_no_user_mount(contents_of("/run/mount/utab")) && still_reached_by(fd, path, info);
}

std::string device_field(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

}  // namespace

MountTables::MountTables(Reader mountinfo, Reader utab, Changed changed, Reader fstab)
    : read_mountinfo_(std::move(mountinfo)),
      read_utab_(std::move(utab)),
      changed_(std::move(changed)),
      fstab_(fstab ? fstab() : std::string()) {}

std::optional<uid_t> MountTables::mounter_of(dev_t device, const MountId& mount_id) {
  auto utab = [this]() -> const std::string& {
    if (!utab_) utab_ = read_utab_();
    return *utab_;
  };
  if (mountinfo_ && !changed_()) {
    Finding finding = find(*mountinfo_, utab, fstab_, 2, device_field(device));
    if (finding.listed) return finding.mounter;
  }
  // A file system the table read before does not list was mounted since (or is no mount of its
  // own): the tables as they are now tell.
  mountinfo_ = read_mountinfo_();
  utab_.reset();
  Finding finding = find(*mountinfo_, utab, fstab_, 2, device_field(device));
  if (finding.listed) return finding.mounter;
  // The walk's descriptor holds its mount, whose number no other mount can take meanwhile.
  const std::optional<unsigned long> id = mount_id();
  if (!id || mountinfo_->empty()) return std::nullopt;  // no table to tell (no /proc)
  finding = find(*mountinfo_, utab, fstab_, 0, std::to_string(*id));
  if (!finding.listed) return static_cast<uid_t>(-1);
  return finding.mounter;
}

std::optional<uid_t> mounter_of(int fd, const struct stat& info, const std::string& path) {
  if (mounted_by_no_user(fd, info, path)) return std::nullopt;
  const dev_t device = info.st_dev;
  static MountTableWatch watch;
  keep_spare_by([] { return watch.let_go(); });
  static MountTables machine([] { return watch.read(); },
                             [] { return contents_of("/run/mount/utab"); },
                             [] { return watch.changed(); }, [] { return machine_fstab(); });
  return machine.mounter_of(device, [fd]() -> std::optional<unsigned long> {
    struct statx status {};
    return mount_of(fd, "", AT_EMPTY_PATH, status);
  });
}

std::optional<uid_t> mounter_in(const std::string& mountinfo_text, const std::string& utab_text,
                                dev_t device, const std::string& fstab_text) {
  return find(
             mountinfo_text, [&]() -> const std::string& { return utab_text; }, fstab_text, 2,
             device_field(device))
      .mounter;
}

}  // namespace host::posix
