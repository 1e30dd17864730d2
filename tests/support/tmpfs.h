#pragma once
// A small tmpfs of its own, mounted for one test (as root) and removed in teardown: a real file
// system that can be filled up or remounted read-only.

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace support {

class Tmpfs {
 public:
  // `options` are the mount options, e.g. "size=64k" or "size=1m,nr_inodes=4".
  explicit Tmpfs(const std::string& options) {
    char pattern[] = "/tmp/koslan2-fs-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  bool make_read_only() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace support
