// The mount tables are read once for all the crossings of a run; a file system another user
// mounts on the way after that reading must still make them a steerer. On the built binary:
// root's run crosses /dev and /dev/shm to reach its settings file, nobody mounts a FUSE file
// system on base/mnt while the run holds still (strace delays its next call), and the run then
// walks into it; also where the FUSE file system takes the device number of root's file system
// that was unmounted after the reading.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"

namespace {

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string secret_lines(int count) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += "secret " + std::to_string(k) + "\r\n";
  return text;
}

// A directory of the test's own below /dev/shm, so that reaching it crosses two mounts.
struct ShmDir {
  ShmDir() {
    char pattern[] = "/dev/shm/koslan2-mount.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
    ::chmod(path.c_str(), 0755);
  }
  ~ShmDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

bool fuse_allows_other_users() {
  const std::string conf = support::read_file("/etc/fuse.conf");
  return conf.find("\nuser_allow_other") != std::string::npos ||
         conf.rfind("user_allow_other", 0) == 0;
}

// What nobody's mount during a run left: the run, and whether it came about as the test meant.
struct MountedRun {
  support::RunResult run;
  bool mounted = false;  // nobody's FUSE file system was mounted on base/mnt
  dev_t device = 0;      // the device it had
  std::string skipped;   // why the scene could not be made, if it could not
};

// Root's run in `base` reads KOSLAN.CFG (MNT\DATA.TXT); once the trace shows it opened (its walk
// done, the tables read), `before` runs, then nobody mounts an image whose DATA.TXT is a link to
// base/V/secret.txt, root's, on base/mnt while the run's lock of the settings file is held back.
MountedRun run_mounting_during(const ShmDir& base, const std::function<void()>& before) {
  MountedRun result;
  const support::Identity nobody = support::user("nobody");
  EXPECT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
  support::write_file(base / "V/secret.txt", secret_lines(60));
  ::chmod((base / "V/secret.txt").c_str(), 0600);
  EXPECT_EQ(::mkdir((base / "tree").c_str(), 0755), 0);
  EXPECT_EQ(::symlink((base / "V/secret.txt").c_str(), (base / "tree/DATA.TXT").c_str()), 0);
  EXPECT_TRUE(shell("mke2fs -q -t ext4 -O ^has_journal -d " + (base / "tree") + " " +
                    (base / "disk.img") + " 4M"));
  EXPECT_EQ(::chown((base / "disk.img").c_str(), nobody.uid, nobody.gid), 0);
  EXPECT_EQ(::mkdir((base / "mnt").c_str(), 0755), 0);
  EXPECT_EQ(::chown((base / "mnt").c_str(), nobody.uid, nobody.gid), 0);
  support::write_file(base / "KOSLAN.CFG", "ROOT\r\nMNT\\DATA.TXT\r\n");

  const std::string log = base / "trace";
  std::atomic<bool> mounted{false};
  std::thread mounter([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (::access(log.c_str(), R_OK) == 0 &&
          support::read_file(log).find("KOSLAN.CFG") != std::string::npos) {
        before();
        mounted = shell("runuser -u nobody -- fuse2fs -o allow_other " + (base / "disk.img") + " " +
                        (base / "mnt"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  support::RunOptions traced;
  traced.environment["KOSLAN_EXPLAIN"] = "1";
  traced.wrapper = {"strace", "-o", log, "-e", "inject=flock:delay_enter=4000000:when=1"};
  result.run = support::run_koslan2(base.path, traced);
  mounter.join();
  struct stat below {};
  struct stat above {};
  const bool crossed = ::stat((base / "mnt").c_str(), &below) == 0 &&
                       ::stat(base.path.c_str(), &above) == 0 && below.st_dev != above.st_dev;
  result.device = below.st_dev;
  if (mounted && crossed && !shell("umount " + (base / "mnt")))
    shell("umount -l " + (base / "mnt"));
  result.mounted = mounted && crossed;
  if (!result.mounted) result.skipped = "nobody could not mount the image by FUSE";
  return result;
}

std::string missing_for_mounting() {
  if (const std::string missing = support::missing_other_user(); !missing.empty()) return missing;
  for (const char* tool : {"strace", "mke2fs", "fuse2fs"}) {
    if (const std::string missing = support::missing_tool(tool); !missing.empty()) return missing;
  }
  if (!support::strace_can_inject()) return "strace cannot delay calls here";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened";
  if (!fuse_allows_other_users()) return "needs user_allow_other in /etc/fuse.conf";
  return "";
}

void expect_refused_for_nobody(const ShmDir& base, const support::RunResult& run) {
  EXPECT_EQ(run.status, 70) << run.errors;
  const std::string why =
      base / "mnt is a file system mounted by user nobody, who may not search " + base.path +
      "/V\n";
  ASSERT_GE(run.errors.size(), why.size()) << run.errors;
  EXPECT_EQ(run.errors.substr(run.errors.size() - why.size()), why);
  EXPECT_EQ(support::read_file(base / "V/secret.txt"), secret_lines(60));
}

TEST(MountDuringRun, AFuseFileSystemMountedAfterTheFirstCrossingStillSteersTheRun) {
  if (const std::string missing = missing_for_mounting(); !missing.empty()) GTEST_SKIP() << missing;
  ShmDir base;
  ASSERT_FALSE(base.path.empty());
  const MountedRun mounted = run_mounting_during(base, [] {});
  if (!mounted.mounted) GTEST_SKIP() << mounted.skipped;
  expect_refused_for_nobody(base, mounted.run);
}

// Root's tmpfs on base/gone is in the table the run read; it is unmounted before nobody mounts,
// and nobody's FUSE file system takes its freed device number: the old line of that number
// (root's tmpfs) must not pass nobody's mount for root's.
TEST(MountDuringRun, AFuseFileSystemOnTheDeviceNumberOfOneUnmountedMeanwhileStillSteersTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount and unmount a tmpfs";
  if (const std::string missing = missing_for_mounting(); !missing.empty()) GTEST_SKIP() << missing;
  ShmDir base;
  ASSERT_FALSE(base.path.empty());
  ASSERT_EQ(::mkdir((base / "gone").c_str(), 0755), 0);
  if (!shell("mount -t tmpfs -o size=1m tmpfs " + (base / "gone"))) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here";
  }
  struct stat gone {};
  ASSERT_EQ(::stat((base / "gone").c_str(), &gone), 0);
  bool unmounted = false;
  const MountedRun mounted =
      run_mounting_during(base, [&] { unmounted = shell("umount " + (base / "gone")); });
  if (!unmounted) shell("umount -l " + (base / "gone"));
  ASSERT_TRUE(unmounted);
  if (!mounted.mounted) GTEST_SKIP() << mounted.skipped;
  if (mounted.device != gone.st_dev) {
    GTEST_SKIP() << "another mount took the freed device number first";
  }
  expect_refused_for_nobody(base, mounted.run);
}

}  // namespace
