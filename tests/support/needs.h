#pragma once
// What a test needs of the machine beyond the build: root, another user to run as, a tool, a
// pseudo-terminal, a file system it may mount. A test that lacks one is skipped with the reason,
// never failed, so that `make test` passes for an ordinary user and in a bare chroot too:
//   SKIP_IF_MISSING(support::missing_mount());
//   SKIP_IF_MISSING(support::missing_tool("strace"));
// Each missing_... function returns what is missing, or "" when nothing is.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/binary_run.h"
#include "support/tmpfs.h"

#define SKIP_IF_MISSING(missing)                                     \
  do {                                                               \
    if (const std::string missing_ = (missing); !missing_.empty()) { \
      GTEST_SKIP() << missing_;                                      \
    }                                                                \
  } while (false)

namespace support {

// The full path of a tool: found on PATH, else where Debian installs it (runuser is in
// /usr/sbin, which an ordinary user's PATH often lacks); "" when it is nowhere.
inline std::string tool_path(std::string_view name) {
  std::string places = std::getenv("PATH") ? std::getenv("PATH") : "";
  places += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= places.size()) {
    const std::size_t end = std::min(places.find(':', start), places.size());
    const std::string directory = places.substr(start, end - start);
    start = end + 1;
    if (directory.empty()) continue;
    const std::string path = directory + "/" + std::string(name);
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// The Debian package that brings a tool the tests use.
inline std::string_view package_of(std::string_view tool) {
  struct Row {
    std::string_view tool;
    std::string_view package;
  };
  static constexpr Row kRows[] = {
      {"mkfs.ext4", "e2fsprogs"},
      {"mkfs.xfs", "xfsprogs"},
      {"mkfs.btrfs", "btrfs-progs"},
      {"mkfs.vfat", "dosfstools"},
      {"fusefat", "fusefat"},
      {"mkfs.exfat", "exfatprogs"},
      {"mount.exfat-fuse", "exfat-fuse"},
      {"mkntfs", "ntfs-3g"},
      {"ntfs-3g", "ntfs-3g"},
      {"sshd", "openssh-server"},
      {"sshfs", "sshfs"},
      {"ssh-keygen", "openssh-client"},
      {"losetup", "mount"},
      {"runuser", "util-linux"},
      {"unshare", "util-linux"},
      {"prlimit", "util-linux"},
      {"strace", "strace"},
      {"setfacl", "acl"},
      {"useradd", "passwd"},
      {"userdel", "passwd"},
      {"groupadd", "passwd"},
      {"groupdel", "passwd"},
      {"getfacl", "acl"},
      {"mke2fs", "e2fsprogs"},
  };
  for (const Row& row : kRows) {
    if (row.tool == tool) return row.package;
  }
  return tool;
}

inline std::string missing_tool(std::string_view name) {
  if (!tool_path(name).empty()) return "";
  return std::string(name) + " is not installed (apt-get install " + std::string(package_of(name)) +
         ")";
}

inline std::string missing_root(std::string_view what) {
  return ::geteuid() == 0 ? "" : std::string(what) + " needs root";
}

// Whether `user` may run the file at `path`: a build under /root, say, is closed to others.
inline bool user_may_run(const passwd& user, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool may = ::setgroups(0, nullptr) == 0 && ::setgid(user.pw_gid) == 0 &&
                     ::setuid(user.pw_uid) == 0 && ::access(path.c_str(), X_OK) == 0;
    ::_exit(may ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Acting as nobody from a test run by root (runuser, or a child that changes its user): root,
// the user, and runuser.
inline std::string missing_nobody() {
  if (std::string missing = missing_root("running as another user"); !missing.empty()) {
    return missing;
  }
  if (::getpwnam("nobody") == nullptr) return "there is no user nobody";
  return missing_tool("runuser");
}

// Running the built binary as nobody (RunOptions::user, or runuser before koslan2_path()): all
// of the above, and a binary that nobody may run. Where the build is closed to nobody (a clone
// under /root, mode 0700), koslan2_path() becomes a copy under /tmp open to all.
inline std::string missing_other_user() {
  if (std::string missing = missing_nobody(); !missing.empty()) return missing;
  return make_koslan2_reachable_by("nobody");
}

// Mounting a small tmpfs: root, and a kernel and container that allow it.
inline std::string missing_mount() {
  if (std::string missing = missing_root("mounting a file system"); !missing.empty()) {
    return missing;
  }
  const Tmpfs probe("size=16k");
  return probe.mounted() ? "" : "a tmpfs cannot be mounted here";
}

// A pseudo-terminal whose slave side opens (devpts mounted on /dev/pts).
inline std::string missing_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool usable = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0;
  if (usable) {
    const char* name = ::ptsname(master);
    const int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    usable = slave >= 0;
    if (slave >= 0) ::close(slave);
  }
  if (master >= 0) ::close(master);
  return usable ? "" : "no pseudo-terminal can be opened here (/dev/ptmx, /dev/pts)";
}

}  // namespace support
