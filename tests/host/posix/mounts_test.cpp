// Who mounted a file system, read from the texts of /proc/self/mountinfo and /run/mount/utab:
// a FUSE file system's user_id, a medium's "user" option, and mounts that name nobody.
#include "host/posix/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/needs.h"
#include "support/tmpfs.h"

namespace {

using host::posix::mounter_in;

constexpr uid_t kNobody = 65534;  // "nobody" in /etc/passwd, never the test runner
const dev_t kDevice = makedev(0, 50);

struct Row {
  const char* name;
  std::string mountinfo;
  std::string utab = {};
  std::optional<uid_t> mounter = {};
  std::string fstab = {};
};

TEST(Mounts, TheMounterIsTheFuseUserIdOrTheUserOptionOfTheMountPoint) {
  if (::geteuid() == kNobody) GTEST_SKIP() << "the rows' ordinary user is the runner";
  const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  static const Row rows[] = {
      {.name = "a FUSE file system names its user_id",
       .mountinfo = root + "50 22 0:50 / /mnt/fat rw,nosuid - fuse.fusefat /dev/loop0 "
                           "rw,user_id=65534,group_id=65534\n",
       .mounter = kNobody},
      {.name = "optional fields stand before the dash",
       .mountinfo = root + "50 22 0:50 / /mnt/fat rw master:3 shared:4 - fuse /dev/fuse "
                           "rw,user_id=65534\n",
       .mounter = kNobody},
      {.name = "a FUSE file system that does not say who mounted it is another user's",
       .mountinfo = root + "50 22 0:50 / /mnt/fat rw - fuse.sshfs host: rw,default_permissions\n",
       .mounter = static_cast<uid_t>(-1)},
      {.name = "a FUSE file system root mounted names nobody",
       .mountinfo = root + "50 22 0:50 / /mnt/fat rw - fuse.sshfs host: rw,user_id=0\n",
       .mounter = std::nullopt},
      {.name = "another device's FUSE mount names nobody",
       .mountinfo = root + "51 22 0:51 / /mnt/fat rw - fuse /dev/fuse rw,user_id=65534\n",
       .mounter = std::nullopt},
      {.name = "a line cut short before the file system's options is passed over",
       .mountinfo = "50 22 0:50 / /mnt/fat rw - fuse\n" + root +
                    "50 22 0:50 / /mnt/fat rw - fuse /dev/fuse rw,user_id=65534\n",
       .mounter = kNobody},
      {.name = "a medium mounted with the user option names the user the mount tool recorded",
       .mountinfo = root + "50 22 0:50 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n",
       .utab = "SRC=/dev/sdb1 TARGET=/media/stick ROOT=/ OPTS=uhelper=udisks2,user=nobody\n",
       .mounter = kNobody},
      {.name = "the user option of another mount point names nobody here",
       .mountinfo = root + "50 22 0:50 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n",
       .utab = "SRC=/dev/sdc1 TARGET=/media/other ROOT=/ OPTS=user=nobody\n",
       .mounter = std::nullopt},
      {.name = "a medium mounted by root names nobody",
       .mountinfo = root + "50 22 0:50 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n",
       .utab = "SRC=/dev/sdb1 TARGET=/media/stick ROOT=/ OPTS=uhelper=udisks2\n",
       .mounter = std::nullopt},
      {.name = "a mount point fstab lets users mount on, with no record, is another user's",
       .mountinfo = root + "50 22 0:50 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n",
       .mounter = static_cast<uid_t>(-1),
       .fstab = "# stick\n/dev/sdb1\t/media/stick\tvfat\tnoauto,users 0 0\n"},
      {.name = "so with the user, owner and group options",
       .mountinfo = root + "50 22 0:50 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n",
       .mounter = static_cast<uid_t>(-1),
       .fstab = "/dev/sdb1 /media/stick vfat rw,owner,noauto 0 0\n"},
      {.name = "the user the mount tool recorded decides at such a point",
       .mountinfo = root + "50 22 0:50 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n",
       .utab = "SRC=/dev/sdb1 TARGET=/media/stick ROOT=/ OPTS=user=nobody\n",
       .mounter = kNobody,
       .fstab = "/dev/sdb1 /media/stick vfat user,noauto 0 0\n"},
      {.name = "another mount point's user option, an option only like it, a comment: nobody",
       .mountinfo = root + "50 22 0:50 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n",
       .mounter = std::nullopt,
       .fstab = "/dev/sdc1 /media/other vfat users 0 0\n/dev/sdb1 /media/stick ext4 "
                "user_xattr,groups 0 0\n#/dev/sdb1 /media/stick vfat users 0 0\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(mounter_in(row.mountinfo, row.utab, kDevice, row.fstab), row.mounter) << row.name;
  }
}

// The tables one run reads: each text handed out in turn (the last one again once they are
// spent), the readings counted.
struct Texts {
  std::vector<std::string> texts;
  int reads = 0;
  host::posix::MountTables::Reader reader() {
    return [this] {
      const std::size_t at = std::min<std::size_t>(reads, texts.size() - 1);
      ++reads;
      return texts[at];
    };
  }
};

// A system that tells no mount of a descriptor.
const host::posix::MountTables::MountId no_id = [] { return std::optional<unsigned long>(); };

const std::string kRootLine = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
const std::string kDevLine = "23 22 0:5 / /dev rw,nosuid - devtmpfs udev rw,mode=755\n";
const std::string kShmLine = "24 23 0:24 / /dev/shm rw,nosuid,nodev - tmpfs tmpfs rw\n";

TEST(Mounts, TheCrossingsOfARunShareOneReadingOfTheTables) {
  if (::geteuid() == kNobody) GTEST_SKIP() << "the rows' ordinary user is the runner";
  Texts mountinfo{{kRootLine + kDevLine + kShmLine}};
  Texts utab{{""}};
  host::posix::MountTables tables(mountinfo.reader(), utab.reader());
  EXPECT_EQ(tables.mounter_of(makedev(0, 5), no_id), std::nullopt);
  EXPECT_EQ(tables.mounter_of(makedev(0, 24), no_id), std::nullopt);
  EXPECT_EQ(tables.mounter_of(makedev(0, 5), no_id), std::nullopt);
  EXPECT_EQ(mountinfo.reads, 1);
  EXPECT_EQ(utab.reads, 1);
}

TEST(Mounts, AFuseUserIdDecidesWithoutTheMountToolsTable) {
  if (::geteuid() == kNobody) GTEST_SKIP() << "the rows' ordinary user is the runner";
  Texts mountinfo{{kRootLine + "50 22 0:50 / /mnt/fat rw - fuse /dev/fuse rw,user_id=65534\n"}};
  Texts utab{{""}};
  host::posix::MountTables tables(mountinfo.reader(), utab.reader());
  EXPECT_EQ(tables.mounter_of(kDevice, no_id), kNobody);
  EXPECT_EQ(utab.reads, 0);
}

// Bob mounts a FUSE file system on the way after the run's first crossing: the table read then
// does not list it, so the tables are read anew and name him; the mount tool's table too, for a
// medium mounted for a user since.
TEST(Mounts, AFileSystemMountedAfterTheTablesWereReadIsLookedUpAnew) {
  if (::geteuid() == kNobody) GTEST_SKIP() << "the rows' ordinary user is the runner";
  const std::string before = kRootLine + kDevLine;
  Texts mountinfo{{before,
                   before + "50 22 0:50 / /srv/bob rw - fuse.sshfs host: rw,user_id=65534\n",
                   before + "51 22 0:51 / /media/stick rw - vfat /dev/sdb1 rw\n"}};
  Texts utab{{"", "SRC=/dev/sdb1 TARGET=/media/stick ROOT=/ OPTS=user=nobody\n"}};
  host::posix::MountTables tables(mountinfo.reader(), utab.reader());
  EXPECT_EQ(tables.mounter_of(makedev(0, 5), no_id), std::nullopt);
  EXPECT_EQ(tables.mounter_of(makedev(0, 50), no_id), kNobody);
  EXPECT_EQ(mountinfo.reads, 2);
  EXPECT_EQ(tables.mounter_of(makedev(0, 51), no_id), kNobody);
  EXPECT_EQ(mountinfo.reads, 3);
  EXPECT_EQ(utab.reads, 2);
}

// Root's tmpfs on 0:50 is unmounted after the first reading and nobody's FUSE file system takes
// the freed number: once the table tells of a change, it is read anew and names nobody.
TEST(Mounts, AfterAChangeOfTheMountsTheTableIsReadAnewEvenForADeviceItListed) {
  if (::geteuid() == kNobody) GTEST_SKIP() << "the rows' ordinary user is the runner";
  Texts mountinfo{{kRootLine + "50 22 0:50 / /srv/gone rw - tmpfs tmpfs rw\n",
                   kRootLine + "50 22 0:50 / /srv/bob rw - fuse.fuse2fs img rw,user_id=65534\n"}};
  Texts utab{{""}};
  bool changed = false;
  host::posix::MountTables tables(mountinfo.reader(), utab.reader(), [&] { return changed; });
  EXPECT_EQ(tables.mounter_of(makedev(0, 50), no_id), std::nullopt);
  EXPECT_EQ(tables.mounter_of(makedev(0, 50), no_id), std::nullopt);
  EXPECT_EQ(mountinfo.reads, 1);
  changed = true;
  EXPECT_EQ(tables.mounter_of(makedev(0, 50), no_id), kNobody);
  EXPECT_EQ(mountinfo.reads, 2);
}

// A device no table lists is looked up by the mount the walk is on: a subvolume within root's
// mount names nobody; a mount the table does not list, taken off the tree after the walk
// entered it, is another user's; where the system tells no mount, or no table could be read,
// it names nobody as before.
TEST(Mounts, ADeviceNoTableListsIsLookedUpByTheMountTheWalkIsOn) {
  if (::geteuid() == kNobody) GTEST_SKIP() << "the rows' ordinary user is the runner";
  const std::string table = kRootLine + "40 22 0:40 / /home rw - btrfs /dev/sda2 rw,subvol=/\n";
  Texts mountinfo{{table}};
  Texts utab{{""}};
  host::posix::MountTables tables(mountinfo.reader(), utab.reader());
  const dev_t subvolume = makedev(0, 41);
  EXPECT_EQ(tables.mounter_of(subvolume, [] { return std::optional<unsigned long>(40); }),
            std::nullopt);
  EXPECT_EQ(tables.mounter_of(makedev(0, 77), [] { return std::optional<unsigned long>(77); }),
            static_cast<uid_t>(-1));
  EXPECT_EQ(tables.mounter_of(makedev(0, 77), no_id), std::nullopt);
  Texts none{{""}};
  host::posix::MountTables without_proc(none.reader(), utab.reader());
  EXPECT_EQ(
      without_proc.mounter_of(makedev(0, 77), [] { return std::optional<unsigned long>(77); }),
      std::nullopt);
}

// On the real tables: a file system the walk entered and its mounter then took off the tree
// (a lazy unmount, which the descriptor outlives) before the tables were read is no longer
// listed anywhere, and counts as another user's; root's tmpfs still mounted names nobody.
TEST(Mounts, AMountTakenOffTheTreeAfterTheWalkEnteredItCountsAsAnotherUsers) {
  SKIP_IF_MISSING(support::missing_mount());
  support::Tmpfs detached("size=64k");
  if (!detached.mounted()) GTEST_SKIP() << "a tmpfs could not be mounted";
  const int fd = ::open(detached.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  ASSERT_EQ(::umount2(detached.path().c_str(), MNT_DETACH), 0);
  EXPECT_EQ(host::posix::mounter_of(fd, info, detached.path()), static_cast<uid_t>(-1));
  ::close(fd);
  support::Tmpfs mounted("size=64k");
  ASSERT_TRUE(mounted.mounted());
  const int in_place = ::open(mounted.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_place, 0);
  ASSERT_EQ(::fstat(in_place, &info), 0);
  EXPECT_EQ(host::posix::mounter_of(in_place, info, mounted.path()), std::nullopt);
  ::close(in_place);
}

}  // namespace
