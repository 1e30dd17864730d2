// The drive letters read from the environment: where a name is there twice, the first one
// counts, an empty one included (a letter mapped to nothing is no drive).
#include "host/posix/drives.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The process's environment replaced by `entries` for the life of the object.
class Environment {
 public:
  explicit Environment(char** entries) : saved_(environ) { environ = entries; }
  ~Environment() { environ = saved_; }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  char** saved_;
};

TEST(Drives, WhereALetterIsNamedTwiceTheFirstCountsAnEmptyOneToo) {
  char empty_first[] = "KOSLAN_DRIVE_D=";
  char mapped_first[] = "KOSLAN_DRIVE_E=/tmp";
  char mapped_then[] = "KOSLAN_DRIVE_D=/tmp";
  char empty_then[] = "KOSLAN_DRIVE_E=";
  char* entries[] = {empty_first, mapped_first, mapped_then, empty_then, nullptr};
  const Environment environment(entries);
  const host::posix::Drives drives;
  EXPECT_FALSE(drives.current_directory('D').has_value());
  EXPECT_TRUE(drives.current_directory('E').has_value());
  EXPECT_EQ(drives.locate("D:\\X").status, host::posix::Located::Status::no_drive);
}

}  // namespace
