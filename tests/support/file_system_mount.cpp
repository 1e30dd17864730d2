/*
 * Builds a real file system under a fresh directory in /tmp, mounts it, and takes it down again
 * with the object. The constructor checks what the kind needs, then hands over to the steps for
 * that kind, which may make an image, attach a loop device or start a server. Failure travels as
 * text in missing_, where an empty string means success. Steps note what they made in mounts_,
 * loop_, sshd_ and base_, so that the destructor can undo a setup that stopped halfway.
 */
#include "support/file_system_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/needs.h"
#include "support/temp_dir.h"

namespace support {
namespace {

// Every path here lies under a directory made by mkdtemp: single quotes keep it one word.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// A line reads "nodev<tab>tmpfs" or "<tab>ext4", so the type is what follows the last tab. A file
// system built as a module is listed only while that module is loaded.
bool kernel_has(const std::string& type) {
  std::ifstream list("/proc/filesystems");
  for (std::string line; std::getline(list, line);) {
    const std::size_t tab = line.rfind('\t');
    if ((tab == std::string::npos ? line : line.substr(tab + 1)) == type) return true;
  }
  return false;
}

// Opening the device, not just looking for it, also catches a node that exists but that a
// container may not use.
bool fuse_opens() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A port on the loopback address that nothing listens on just now.
int free_port() {
  // Binding with port 0 makes the kernel choose a port, and getsockname tells which. The socket is
  // closed before the return so that the server can bind the port itself; -1 means a step failed.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

// The root of a mount has a different device number from the directory above it. Should either
// stat fail, the answer is false.
bool is_mount_point(const std::string& path) {
  struct stat here {};
  struct stat above {};
  return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

// Hands the path back whatever mkdir said, so a failure shows only in the step that uses the
// directory.
std::string make_directory(const std::string& path) {
  ::mkdir(path.c_str(), 0755);
  return path;
}

struct Recipe {
  // Slots left out are null, and the constructor stops at the first of them.
  const char* tools[3];  // what must be installed
  bool fuse;
  bool loop;
  const char* kernel_type;  // what /proc/filesystems must list, if anything
};

Recipe recipe_of(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::tmpfs:
      return {{}, false, false, "tmpfs"};
    case FileSystemKind::ext4:
      return {{"mkfs.ext4", "losetup"}, false, true, "ext4"};
    case FileSystemKind::xfs:
      return {{"mkfs.xfs", "losetup"}, false, true, "xfs"};
    case FileSystemKind::btrfs:
      return {{"mkfs.btrfs", "losetup"}, false, true, "btrfs"};
    case FileSystemKind::overlay:
      return {{}, false, false, "overlay"};
    // The FUSE kinds name no kernel type: a user-space daemon does the work, and /dev/fuse is what
    // they need instead.
    case FileSystemKind::fat_fuse:
      return {{"mkfs.vfat", "fusefat"}, true, false, nullptr};
    case FileSystemKind::fat_kernel:
      return {{"mkfs.vfat", "losetup"}, false, true, "vfat"};
    case FileSystemKind::exfat_fuse:
      return {{"mkfs.exfat", "mount.exfat-fuse", "losetup"}, true, true, nullptr};
    case FileSystemKind::ntfs_3g:
      return {{"mkntfs", "ntfs-3g"}, true, false, nullptr};
    case FileSystemKind::sshfs:
      return {{"sshd", "sshfs", "ssh-keygen"}, true, false, nullptr};
  }
  return {};
}

}  // namespace

// The checks run before anything is created. A return from one of them leaves base_ and mounts_
// empty, and the destructor then has nothing to undo.
FileSystemMount::FileSystemMount(FileSystemKind kind) {
  missing_ = missing_root("mounting a file system");
  if (!missing_.empty()) return;
  const Recipe recipe = recipe_of(kind);
  for (const char* tool : recipe.tools) {
    if (tool == nullptr) break;
    missing_ = missing_tool(tool);
    if (!missing_.empty()) return;
  }
  if (recipe.kernel_type != nullptr && !kernel_has(recipe.kernel_type)) {
    missing_ = std::string("the kernel lists no ") + recipe.kernel_type + " in /proc/filesystems";
    return;
  }
  if (recipe.fuse && !fuse_opens()) {
    missing_ = "/dev/fuse cannot be opened";
    return;
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/koslan2-mount-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    missing_ = "no directory can be made under /tmp";
    return;
  }
  base_ = pattern;
  mounted_ = make_directory(base_ + "/disk");
  mount_by_kind(kind);
  // The exit status of a mount command is not taken as proof. A reason already set by a step is
  // kept, as it says more than this one.
  if (missing_.empty() && !is_mount_point(mounted_)) missing_ = "the mount did not appear";
  // Must follow the mount: it then changes the root of the new file system, not the directory
  // hidden beneath it.
  if (missing_.empty()) ::chmod(mounted_.c_str(), 0755);
}

namespace {

// Ends the FUSE daemons serving this mount (their command lines name its private
// directory), which fails whatever request hangs in them.
void end_daemons_of(const std::string& base) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    // atoi gives 0 for entries such as "self" or "meminfo", which the next line skips along with
    // this process.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes. Reading through iterators keeps them in
    // the string, so the search covers the arguments after the first too.
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(base + "/") != std::string::npos && line.find("koslan2") == std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
  ::closedir(proc);
}

}  // namespace

// The order matters: mounts go newest first, since an overlay must go before the tmpfs holding its
// layers, then the server, then the loop device the mount was using. The directory goes last,
// because rm -rf before the unmount would descend into the mounted file system.
FileSystemMount::~FileSystemMount() {
  for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
    // A FUSE daemon ends once its mount is gone. A mount still busy, or a daemon that no
    // longer answers, is taken down by ending the daemon and detaching the mount.
    if (::umount2(mount->c_str(), 0) != 0) {
      end_daemons_of(base_);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::umount2(mount->c_str(), MNT_DETACH);
    }
  }
  // The test also protects other processes: sshd_ is -1 when no server was forked, and kill with
  // -1 signals every process it may.
  if (sshd_ > 0) {
    ::kill(sshd_, SIGTERM);
    int status = 0;
    ::waitpid(sshd_, &status, 0);
  }
  if (!loop_.empty()) {
    // exfat-fuse may still hold the device for a moment after its unmount.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (std::system(("losetup -d " + quoted(loop_) + " >/dev/null 2>&1").c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // base_ is empty when the constructor returned before mkdtemp succeeded.
  if (!base_.empty() &&
      std::system(("rm -rf " + quoted(base_) + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "could not remove %s\n", base_.c_str());
  }
}

// The command passes through a shell, so callers quote the paths in it. Its output is dropped,
// which is why missing_ repeats the whole command for someone to try by hand.
bool FileSystemMount::run(const std::string& command, const std::string& what) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  missing_ = what + " failed (" + command + ")";
  return false;
}

// truncate makes a sparse file, so 64M takes hardly any disk space until it is written. The image
// path is appended as the last argument; make_command holds just the tool and its options.
bool FileSystemMount::make_image(const std::string& size, const std::string& make_command) {
  image_ = base_ + "/image";
  return run("truncate -s " + size + " " + quoted(image_), "making the image") &&
         run(make_command + " " + quoted(image_), "making the file system");
}

bool FileSystemMount::attach_loop() {
  const std::string listed = base_ + "/loop";
  const std::string errors = base_ + "/loop-errors";
  // losetup picks the first free device and prints its name, such as /dev/loop0. It comes back
  // through a file because std::system returns only a status.
  if (std::system(
          ("losetup -f --show " + quoted(image_) + " >" + quoted(listed) + " 2>" + quoted(errors))
              .c_str()) == 0) {
    std::ifstream in(listed);
    std::getline(in, loop_);
  }
  // A name in loop_ is both the sign of success here and what tells the destructor to detach a
  // device.
  if (!loop_.empty()) return true;
  // Said with losetup's own words; a chroot's /dev often lacks the loop devices altogether.
  std::ifstream in(errors);
  std::string said;
  std::getline(in, said);
  missing_ = "losetup -f --show fails here (" + (said.empty() ? "no device named" : said) + ")";
  if (::access("/dev/loop-control", F_OK) != 0) {
    missing_ += "; there is no /dev/loop-control: in a chroot, bind-mount the host's /dev";
  }
  return false;
}

// Calls mount(2) directly, so options reach the file system as they stand: "size=64m" works, while
// words like "ro" that mount(8) turns into flags do not belong here. The mount is recorded only on
// success.
bool FileSystemMount::mount_kernel(const std::string& type, const std::string& source,
                                   const std::string& options) {
  if (::mount(source.c_str(), mounted_.c_str(), type.c_str(), 0, options.c_str()) != 0) {
    missing_ = "a " + type + " cannot be mounted here";
    return false;
  }
  mounts_.push_back(mounted_);
  return true;
}

// Makes two key pairs, one for the server and one for the login, writes a configuration that uses
// them, starts sshd and mounts its directory through sshfs.
bool FileSystemMount::start_sshd() {
  const std::string keys = make_directory(base_ + "/keys");
  const std::string served = make_directory(base_ + "/served");
  if (!run("ssh-keygen -q -t ed25519 -N '' -f " + quoted(keys + "/host"), "ssh-keygen") ||
      !run("ssh-keygen -q -t ed25519 -N '' -f " + quoted(keys + "/user"), "ssh-keygen") ||
      !run("cp " + quoted(keys + "/user.pub") + " " + quoted(keys + "/authorized"), "cp")) {
    return false;
  }
  const int port = free_port();
  std::ostringstream config;
  // StrictModes no keeps sshd from refusing the key over the modes of the directories above it.
  // internal-sftp runs inside sshd, so no separate sftp-server program is needed.
  config << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << keys
         << "/host\nAuthorizedKeysFile " << keys
         << "/authorized\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
            "Subsystem sftp internal-sftp\n";
  write_file(keys + "/sshd_config", config.str());
  ::mkdir("/run/sshd", 0755);  // the privilege separation directory sshd insists on
  // sshd insists on being started by an absolute path. Both strings are made before the fork,
  // leaving the child only system calls to make.
  const std::string sshd = tool_path("sshd");
  const std::string config_path = keys + "/sshd_config";
  // -D keeps sshd in the foreground, so this pid is the server itself and the destructor can stop
  // it. If the exec fails, the child ends with 127, and that shows up below as sshfs never
  // connecting.
  sshd_ = ::fork();
  if (sshd_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(sshd.c_str(), sshd.c_str(), "-D", "-f", config_path.c_str(), nullptr);
    ::_exit(127);
  }
  if (sshd_ < 0) {
    missing_ = "sshd cannot be started";
    return false;
  }
  // BatchMode makes ssh fail instead of asking a question nobody would answer, and /dev/null as
  // the known hosts file leaves root's own list alone.
  const std::string command =
      "sshfs -p " + std::to_string(port) + " -o IdentityFile=" + quoted(keys + "/user") +
      ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes root@127.0.0.1:" +
      quoted(served) + " " + quoted(mounted_);
  // sshd listens a moment after it starts.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Fifty tries, 100 ms apart, give the server about five seconds plus the time sshfs itself
    // takes.
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) {
      mounts_.push_back(mounted_);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  missing_ = "sshfs could not reach the sshd it started on 127.0.0.1";
  return false;
}

// Each case ends with mounted_ in mounts_ or a reason in missing_. The && chains stop at the first
// step that fails, and that step has already set the reason.
void FileSystemMount::mount_by_kind(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::tmpfs:
      mount_kernel("tmpfs", "tmpfs", "size=64m");
      return;
    case FileSystemKind::ext4:
      if (make_image("64M", "mkfs.ext4 -q -F") && attach_loop()) mount_kernel("ext4", loop_, "");
      return;
    case FileSystemKind::xfs:
      // Larger than the other images because recent versions of mkfs.xfs refuse a file system
      // under 300 MB.
      if (make_image("320M", "mkfs.xfs -q -f") && attach_loop()) mount_kernel("xfs", loop_, "");
      return;
    case FileSystemKind::btrfs:
      if (make_image("128M", "mkfs.btrfs -q -f") && attach_loop()) {
        mount_kernel("btrfs", loop_, "");
      }
      return;
    case FileSystemKind::overlay: {
      // The layers get a tmpfs of their own because /tmp may itself lie on an overlay, which
      // cannot serve as an upper layer. upper and work must also share one file system.
      const std::string layers = make_directory(base_ + "/layers");
      if (::mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=64m") != 0) {
        missing_ = "a tmpfs for the layers cannot be mounted here";
        return;
      }
      // Recorded before the overlay, so that the destructor, going backwards, unmounts it after
      // the overlay.
      mounts_.push_back(layers);
      for (const char* name : {"lower", "upper", "work"}) make_directory(layers + "/" + name);
      mount_kernel("overlay", "overlay",
                   "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers +
                       "/work");
      return;
    }
    case FileSystemKind::fat_fuse:
      // -F 32 forces FAT32; left to itself, mkfs.vfat picks a smaller FAT for an image of this
      // size.
      if (make_image("64M", "mkfs.vfat -F 32") &&
          run("fusefat -o rw+ " + quoted(image_) + " " + quoted(mounted_), "fusefat")) {
        mounts_.push_back(mounted_);
      }
      return;
    case FileSystemKind::fat_kernel:
      if (make_image("64M", "mkfs.vfat -F 32") && attach_loop()) mount_kernel("vfat", loop_, "");
      return;
    case FileSystemKind::exfat_fuse:
      // exfat-fuse mounts a block device only.
      if (make_image("64M", "mkfs.exfat") && attach_loop() &&
          run("mount.exfat-fuse " + quoted(loop_) + " " + quoted(mounted_), "exfat-fuse")) {
        mounts_.push_back(mounted_);
      }
      return;
    case FileSystemKind::ntfs_3g:
      // -F lets mkntfs work on a plain file instead of a block device, and -f skips zeroing it.
      // ntfs-3g then mounts the image directly, with no loop device.
      if (make_image("64M", "mkntfs -q -F -f") &&
          run("ntfs-3g " + quoted(image_) + " " + quoted(mounted_), "ntfs-3g")) {
        mounts_.push_back(mounted_);
      }
      return;
    case FileSystemKind::sshfs:
      start_sshd();
      return;
  }
}

}  // namespace support
