// Who mounted a file system, read from the texts of /proc/self/mountinfo and /run/mount/utab:
// a FUSE file system's user_id, a medium's "user" option, and mounts that name nobody.
#include "host/posix/mounts.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using host::posix::mounter_in;

constexpr uid_t kNobody = 65534;  // "nobody" in /etc/passwd, never the test runner
const dev_t kDevice = makedev(0, 50);

struct Row {
  const char* name;
  std::string mountinfo;
  std::string utab = {};
  std::optional<uid_t> mounter = {};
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
  };
  for (const Row& row : rows) {
    EXPECT_EQ(mounter_in(row.mountinfo, row.utab, kDevice), row.mounter) << row.name;
  }
}

}  // namespace
