#pragma once
// A real file system of a given kind, made and mounted for one test and always taken down
// again (unmounted, its loop device detached, its server stopped, its image removed) when the
// object goes, whatever the test did meanwhile. Where the machine cannot mount it (no root,
// no /dev/fuse, no loop device, a tool missing, the kernel lacks it) `missing()` says why and
// nothing is mounted.
//
//   FileSystemMount disk(FileSystemKind::fat_fuse);
//   SKIP_IF_MISSING(disk.missing());
//   write_file(disk / "TARGET.TXT", ...);

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

enum class FileSystemKind {
  tmpfs,
  ext4,        // on a loop device
  xfs,         // on a loop device
  btrfs,       // on a loop device
  overlay,     // a lower and an upper layer on a tmpfs, as a container sees its files
  fat_fuse,    // mkfs.vfat, mounted by fusefat -o rw+
  fat_kernel,  // mkfs.vfat, mounted by the kernel's vfat
  exfat_fuse,  // mkfs.exfat, mounted by exfat-fuse from a loop device
  ntfs_3g,     // mkntfs, mounted by ntfs-3g
  sshfs,       // a directory served by an sshd started on 127.0.0.1 with keys of its own
};

class FileSystemMount {
 public:
  explicit FileSystemMount(FileSystemKind kind);
  ~FileSystemMount();
  FileSystemMount(const FileSystemMount&) = delete;
  FileSystemMount& operator=(const FileSystemMount&) = delete;

  // Why nothing is mounted; "" once it is.
  const std::string& missing() const { return missing_; }
  // The mounted directory, where the tests put their files.
  const std::string& path() const { return mounted_; }
  std::string operator/(const std::string& name) const { return mounted_ + "/" + name; }

 private:
  bool run(const std::string& command, const std::string& what);
  bool make_image(const std::string& size, const std::string& make_command);
  bool attach_loop();
  bool mount_kernel(const std::string& type, const std::string& source, const std::string& options);
  bool start_sshd();
  void mount_by_kind(FileSystemKind kind);

  std::string base_;                 // a private directory that holds everything below
  std::string mounted_;              // where the file system is mounted
  std::string image_;                // its image file, if any
  std::string loop_;                 // its loop device, if any
  std::vector<std::string> mounts_;  // what is mounted, innermost last
  pid_t sshd_ = -1;
  std::string missing_;
};

}  // namespace support
