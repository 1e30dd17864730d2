// The access lists the rule reads only where they can change its answer, on the built binary
// and real ACLs: root runs nobody's settings file naming root's file, which nobody's own write
// must be able to change. Where the group-class bits (the mask) lack the write but the other
// bits grant it, a named entry for nobody still takes it away; where the group-class bits are
// all clear, the kernel asks no entry and nobody gets the other bits.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace {

const char* const kRefused =
    "\r\nPermission denied in line No line number in module KOSLAN2  at address 1F3A:028D\r\n";

struct Case {
  const char* name;
  mode_t mode;
  const char* acl;  // setfacl's entries, the mask written out; "" for none
  bool rewritten;
};

TEST(AccessListSteering, ANamedEntryTakesTheOtherBitsWriteAwayOnlyWhereTheKernelAsksIt) {
  SKIP_IF_MISSING(support::missing_nobody());
  SKIP_IF_MISSING(support::missing_tool("setfacl"));
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const Case cases[] = {
      {"the mask lacks the write, nobody named without it", 0646, "u:nobody:r--,m::r--", false},
      {"the mask lacks the write, another user named", 0646, "u:daemon:r--,m::r--", true},
      {"the mask lacks the write, no ACL", 0646, "", true},
      {"the group-class bits clear, nobody named without rights", 0606, "u:nobody:---,m::---",
       true},
      {"the mask grants the write, nobody named without it", 0666, "u:nobody:r--,m::rw-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::TempDir base;
    ASSERT_EQ(::mkdir((base / "B").c_str(), 0755), 0);
    base.write("B/KOSLAN.CFG", "BOB\r\n..\\W\\WW.TXT\r\n");
    ASSERT_EQ(::chown((base / "B").c_str(), uid, gid), 0);
    ASSERT_EQ(::chown((base / "B/KOSLAN.CFG").c_str(), uid, gid), 0);
    ASSERT_EQ(::mkdir((base / "W").c_str(), 0755), 0);
    base.write("W/ww.txt", support::numbered_lines(60));
    const std::string target = base / "W/ww.txt";
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (*c.acl != '\0') {
      const std::string command = std::string("setfacl -n -m ") + c.acl + " " + target;
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 07777, c.mode);
    support::RunOptions options;
    options.environment["KOSLAN_EXPLAIN"] = "1";
    const support::RunResult run = support::run_koslan2(base / "B", options);
    if (c.rewritten) {
      EXPECT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(base.read("W/ww.txt"), support::with_line_19(support::numbered_lines(60), "BOB"));
    } else {
      EXPECT_EQ(run.status, 70) << run.errors;
      EXPECT_EQ(run.output, kRefused);
      EXPECT_NE(run.errors.find("user nobody, who may not write it"), std::string::npos)
          << run.errors;
      EXPECT_EQ(base.read("W/ww.txt"), support::numbered_lines(60));
    }
  }
}

}  // namespace
