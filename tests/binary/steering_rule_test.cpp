// Who may steer a run, on the built binary, against users and groups the test makes: a run does
// nothing that every user who could have steered it (other than root and the run's own user)
// could not do themselves, checked before anything is opened for them; and the everyday setups
// where nobody gains anything are let through.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace {

using support::TempDir;

std::string report_70(const char* address) {
  return std::string(
             "\r\nPermission denied in line No line number in module KOSLAN2  at "
             "address 1F3A:") +
         address + "\r\n";
}

std::string secret_lines(int count) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += "secret " + std::to_string(k) + "\r\n";
  return text;
}

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Users and groups made for one test and removed after it: bob and alice are ordinary users,
// each with a private primary group; `share` holds bob, `devs` holds alice and bob, `staff2` has
// no member.
struct Accounts {
  Accounts() {
    const std::string tag = std::to_string(::getpid() % 100000);
    bob_name = "k2b" + tag;
    alice_name = "k2a" + tag;
    share_name = "k2s" + tag;
    devs_name = "k2d" + tag;
    empty_name = "k2e" + tag;
    made = shell("groupadd " + share_name) && shell("groupadd " + devs_name) &&
           shell("groupadd " + empty_name) &&
           shell("useradd -M -U -s /usr/sbin/nologin -G " + share_name + "," + devs_name + " " +
                 bob_name) &&
           shell("useradd -M -U -s /usr/sbin/nologin -G " + devs_name + " " + alice_name);
    bob = support::user(bob_name.c_str());
    alice = support::user(alice_name.c_str());
    share = group_id(share_name);
    devs = group_id(devs_name);
    empty = group_id(empty_name);
  }
  ~Accounts() {
    shell("userdel " + bob_name);
    shell("userdel " + alice_name);
    for (const std::string& group : {share_name, devs_name, empty_name}) shell("groupdel " + group);
  }
  static gid_t group_id(const std::string& name) {
    const std::string line = support::read_file("/etc/group");
    const std::size_t at = line.find("\n" + name + ":");
    if (at == std::string::npos) return static_cast<gid_t>(-1);
    const std::size_t id = line.find(':', line.find(':', at + 1) + 1) + 1;
    return static_cast<gid_t>(std::stoul(line.substr(id)));
  }

  std::string bob_name, alice_name, share_name, devs_name, empty_name;
  support::Identity bob, alice;
  gid_t share = 0, devs = 0, empty = 0;
  bool made = false;
};

std::string missing_accounts() {
  if (std::string missing = support::missing_root("users and groups made by the test");
      !missing.empty()) {
    return missing;
  }
  for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "setfacl"}) {
    if (std::string missing = support::missing_tool(tool); !missing.empty()) return missing;
  }
  return "";
}

#define SKIP_WITHOUT_ACCOUNTS(accounts) \
  SKIP_IF_MISSING(missing_accounts());  \
  if (!(accounts).made) GTEST_SKIP() << "the test's users could not be made"

void own(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// base/ is root's, 0755, where root runs; V/ is root-only (0700).
struct Scene {
  Scene() {
    ::chmod(base.path().c_str(), 0755);
    EXPECT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
  }
  // Bob's settings file: base/B/ is bob's, 0755, holding his KOSLAN.CFG naming `target`.
  void bobs_settings(const Accounts& a, const std::string& target) {
    ASSERT_EQ(::mkdir((base / "B").c_str(), 0755), 0);
    base.write("B/KOSLAN.CFG", "BOB\r\n" + target + "\r\n");
    own(base / "B", a.bob.uid, a.bob.gid);
    own(base / "B/KOSLAN.CFG", a.bob.uid, a.bob.gid);
  }
  support::RunResult run(const std::string& in, const support::RunOptions& options = {}) {
    support::RunOptions explained = options;
    explained.environment["KOSLAN_EXPLAIN"] = "1";
    return support::run_koslan2(in, explained);
  }
  TempDir base;
};

// Bob's settings file names files in the root-only directory: whether missing, short or whole,
// the run refuses at the first opening, telling bob nothing of them, and opens no pipe there.
TEST(SteeringRule, FilesBelowADirectoryTheSteererMayNotSearchAreNeverLookedAt) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  struct Case {
    const char* name;
    const char* file;
    int lines;  // 0: missing, -1: a pipe
  };
  const Case cases[] = {{"missing", "missing.txt", 0},
                        {"shorter than 52 lines", "short.txt", 10},
                        {"whole", "secret.txt", 60},
                        {"a pipe", "ctl.fif", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string path = scene.base / ("V/" + std::string(c.file));
    int watch = -1;
    if (c.lines > 0) {
      scene.base.write("V/" + std::string(c.file), secret_lines(c.lines));
      ::chmod(path.c_str(), 0600);
    } else if (c.lines < 0) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    }
    scene.bobs_settings(a, std::string("..\\V\\") + c.file);
    const support::RunResult run = scene.run(scene.base / "B");
    EXPECT_EQ(run.status, 70);
    EXPECT_EQ(run.output, report_70("0071"));
    EXPECT_NE(run.errors.find(": refused "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(": " + scene.base.path() + "/B may be changed by user " + a.bob_name +
                              ", who may not search " + scene.base.path() + "/V\n"),
              std::string::npos)
        << run.errors;
    if (c.lines > 0) {
      EXPECT_EQ(scene.base.read("V/" + std::string(c.file)), secret_lines(c.lines));
    }
    if (watch >= 0) {
      char events[4096];
      EXPECT_LT(::read(watch, events, sizeof events), 0) << "the pipe was opened";
      ::close(watch);
    }
  }
}

// A device that bob's settings file names, by its Linux path or as a port, is never opened
// when bob may not open it himself.
TEST(SteeringRule, ADeviceNamedByAnotherUsersSettingsFileIsNeverOpened) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  for (const char* named : {"..\\V\\LINE", "COM1:"}) {
    SCOPED_TRACE(named);
    Scene scene;
    const std::string device = scene.base / "V/line";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // the null device
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(::inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);
    scene.bobs_settings(a, named);
    support::RunOptions options;
    options.environment["KOSLAN_COM1"] = device;
    const support::RunResult run = scene.run(scene.base / "B", options);
    EXPECT_EQ(run.status, 70);
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the device was opened";
    ::close(watch);
  }
}

// Every user may read, write or pass, judged as the kernel judges it, not from the other bits.
TEST(SteeringRule, AnAccessListOrAGroupThatKeepsTheSteererOutIsHeldAgainstTheRun) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  // Root's settings file that bob may not read, linked by bob as his own next to his target:
  // root's item 1 must not reach bob's file.
  for (const char* keep_out : {"acl-file", "acl-directory", "group"}) {
    SCOPED_TRACE(keep_out);
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "R").c_str(), 0755), 0);
    scene.base.write("R/KOSLAN.CFG", "ROOTS OWN SECRET\r\nTARGET.TXT\r\n");
    ::chmod((scene.base / "R/KOSLAN.CFG").c_str(), 0644);
    const std::string who = "u:" + a.bob_name + ":---";
    if (std::string(keep_out) == "acl-file") {
      ASSERT_TRUE(shell("setfacl -m " + who + " " + (scene.base / "R/KOSLAN.CFG")));
    } else if (std::string(keep_out) == "acl-directory") {
      ASSERT_TRUE(shell("setfacl -m " + who + " " + (scene.base / "R")));
    } else {
      own(scene.base / "R/KOSLAN.CFG", 0, a.share);
      ::chmod((scene.base / "R/KOSLAN.CFG").c_str(), 0604);
    }
    ASSERT_EQ(::mkdir((scene.base / "B").c_str(), 0755), 0);
    ASSERT_EQ(
        ::symlink((scene.base / "R/KOSLAN.CFG").c_str(), (scene.base / "B/KOSLAN.CFG").c_str()), 0);
    scene.base.write("B/target.txt", support::numbered_lines(60));
    own(scene.base / "B", a.bob.uid, a.bob.gid);
    own(scene.base / "B/KOSLAN.CFG", a.bob.uid, a.bob.gid);
    own(scene.base / "B/target.txt", a.bob.uid, a.bob.gid);
    const support::RunResult run = scene.run(scene.base / "B");
    EXPECT_EQ(run.status, 70);
    EXPECT_EQ(run.output, report_70("0049"));
    EXPECT_EQ(scene.base.read("B/target.txt"), support::numbered_lines(60));
  }
  // A file every user may write by its mode, in a directory bob may not change through: bob's
  // settings file names it, and bob's own write would be refused.
  for (const char* keep_out : {"acl-directory", "group-directory", "group-file"}) {
    SCOPED_TRACE(keep_out);
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "W").c_str(), 0755), 0);
    scene.base.write("W/ww.txt", support::numbered_lines(60));
    ::chmod((scene.base / "W/ww.txt").c_str(), 0666);
    if (std::string(keep_out) == "acl-directory") {
      ASSERT_TRUE(shell("setfacl -m u:" + a.bob_name + ":--- " + (scene.base / "W")));
    } else if (std::string(keep_out) == "group-directory") {
      own(scene.base / "W", 0, a.share);
      ::chmod((scene.base / "W").c_str(), 0705);
    } else {
      own(scene.base / "W/ww.txt", 0, a.share);
      ::chmod((scene.base / "W/ww.txt").c_str(), 0646);
    }
    scene.bobs_settings(a, "..\\W\\WW.TXT");
    const support::RunResult run = scene.run(scene.base / "B");
    EXPECT_EQ(run.status, 70);
    EXPECT_EQ(scene.base.read("W/ww.txt"), support::numbered_lines(60));
  }
}

// The setups where nobody else could gain anything: the run goes through.
TEST(SteeringRule, EverydaySetupsWhereNobodyElseGainsAnythingAreLetThrough) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  const std::string rewritten = support::with_line_19(support::numbered_lines(60), "NEW");
  // A team directory root:devs 2775, alice's own files there 0664 in group devs (umask 002):
  // every member may write both; alice's run goes through. With her file 0644, bob could turn
  // her run to another of her files: refused, and told why.
  for (const mode_t file_mode : {mode_t{0664}, mode_t{0644}}) {
    SCOPED_TRACE(file_mode);
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "team").c_str(), 0775), 0);
    own(scene.base / "team", 0, a.devs);
    ::chmod((scene.base / "team").c_str(), 02775);
    scene.base.write("team/KOSLAN.CFG", "NEW\r\nAPP.CFG\r\n");
    scene.base.write("team/app.cfg", support::numbered_lines(60));
    for (const char* name : {"team/KOSLAN.CFG", "team/app.cfg"}) {
      own(scene.base / name, a.alice.uid, a.devs);
      ::chmod((scene.base / name).c_str(), 0664);
    }
    ::chmod((scene.base / "team/app.cfg").c_str(), file_mode);
    support::RunOptions as_alice;
    as_alice.user = a.alice_name;
    const support::RunResult run = scene.run(scene.base / "team", as_alice);
    if (file_mode == 0664) {
      EXPECT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(scene.base.read("team/app.cfg"), rewritten);
    } else {
      EXPECT_EQ(run.status, 70);
      const std::string why = "refused " + scene.base.path() +
                              "/team/app.cfg: " + scene.base.path() +
                              "/team may be changed by group " + a.devs_name + " (" + a.bob_name +
                              "), who may not write it\n";
      EXPECT_EQ(run.output, report_70("028D"));
      ASSERT_GE(run.errors.size(), why.size());
      EXPECT_EQ(run.errors.substr(run.errors.size() - why.size()), why);
      EXPECT_EQ(run.errors.rfind("koslan2: step 60, opening the target for writing C:", 0), 0u)
          << run.errors;
    }
  }
}

}  // namespace
