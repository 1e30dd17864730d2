// Who may steer a run, on the built binary, against users and groups the test makes: a run does
// nothing that every user who could have steered it (other than root and the run's own user)
// could not do themselves, checked before anything is opened for them; and the everyday setups
// where nobody gains anything are let through.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/attack.h"
#include "support/binary_run.h"
#include "support/file_system_mount.h"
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

// An ordinary user's run is held to the same rule: alice may pass her own directory V (0500)
// though not write it, bob may not pass it; bob's settings file naming a file there is refused
// at V, before anything in it is looked at.
TEST(SteeringRule, ADirectoryTheRunsUserMayPassButNotWriteIsStillAskedOfTheSteerer) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  Scene scene;
  scene.base.write("V/T.TXT", secret_lines(60));
  own(scene.base / "V/T.TXT", a.alice.uid, a.alice.gid);
  own(scene.base / "V", a.alice.uid, a.alice.gid);
  ::chmod((scene.base / "V").c_str(), 0500);
  scene.bobs_settings(a, "..\\V\\T.TXT");
  support::RunOptions as_alice;
  as_alice.user = a.alice_name;
  const support::RunResult run = scene.run(scene.base / "B", as_alice);
  EXPECT_EQ(run.status, 70);
  EXPECT_EQ(run.output, report_70("0071"));
  EXPECT_NE(run.errors.find(": " + scene.base.path() + "/B may be changed by user " + a.bob_name +
                            ", who may not search " + scene.base.path() + "/V\n"),
            std::string::npos)
      << run.errors;
  ::chmod((scene.base / "V").c_str(), 0700);
  EXPECT_EQ(scene.base.read("V/T.TXT"), secret_lines(60));
}

// The terminal device (/dev/tty, 5:0) is whichever terminal controls the process that opens it:
// bob's own opening reaches his terminal, the run's would reach the run's (read its keyboard,
// write bob's line to its screen). Though every user may open the node, it is refused.
TEST(SteeringRule, TheTerminalDeviceNamedByAnotherUsersSettingsFileIsRefused) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  for (const char* named : {"\\DEV\\TTY", "TTY"}) {
    SCOPED_TRACE(named);
    Scene scene;
    scene.bobs_settings(a, named);
    // A node of the terminal device in bob's own directory, as any 5:0 node anywhere.
    ASSERT_EQ(::mknod((scene.base / "B/tty").c_str(), S_IFCHR | 0666, makedev(5, 0)), 0);
    const std::string device = std::string(named) == "TTY" ? scene.base / "B/tty" : "/dev/tty";
    const support::RunResult run = scene.run(scene.base / "B");
    EXPECT_EQ(run.status, 70);
    EXPECT_EQ(run.output, report_70("0071"));
    EXPECT_NE(run.errors.find("refused " + device + ": " + scene.base.path() +
                              "/B may be changed by user " + a.bob_name +
                              ", who may not read the run's terminal\n"),
              std::string::npos)
        << run.errors;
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

// A root file that bob may write himself, named by bob's settings file, is rewritten as bob's
// own write would leave it: no set-user-id bit, no set-group-id bit where the group may execute,
// no file capabilities.
TEST(SteeringRule, AFileEveryoneMayWriteGetsWhatTheSteerersOwnWriteWouldGiveIt) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {{04777, 0777}, {06777, 0777}, {02767, 02767}, {0666, 0666}};
  const std::string capability(
      "\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00",
      20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "W").c_str(), 0755), 0);
    scene.base.write("W/ww.txt", support::numbered_lines(60));
    const std::string target = scene.base / "W/ww.txt";
    const bool with_capability = ::setxattr(target.c_str(), "security.capability",
                                            capability.data(), capability.size(), 0) == 0;
    ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    scene.bobs_settings(a, "..\\W\\WW.TXT");
    const support::RunResult run = scene.run(scene.base / "B");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(scene.base.read("W/ww.txt"),
              support::with_line_19(support::numbered_lines(60), "BOB"));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.after);
    EXPECT_EQ(after.st_uid, 0u);
    if (with_capability) {
      char value[64];
      EXPECT_LT(::getxattr(target.c_str(), "security.capability", value, sizeof value), 0)
          << "the capabilities were kept";
    }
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

// Setups where every user who could have steered the run is root or the run's own user, or a
// group nobody else is in: refused once, let through now.
TEST(SteeringRule, AUsersOwnFilesWithOnlyTheirPrivateGroupOrAMemberlessGroupAreLetThrough) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  const std::string rewritten = support::with_line_19(support::numbered_lines(60), "NEW");
  struct Case {
    const char* name;
    mode_t home;
    mode_t settings;
  };
  // Root on alice's own file in her home: her settings file 0664, or her home 0775, in her
  // private group that holds nobody else.
  for (const Case& c : {Case{"settings file 0664", 0755, 0664}, Case{"home 0775", 0775, 0644}}) {
    SCOPED_TRACE(c.name);
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "home").c_str(), c.home), 0);
    ::chmod((scene.base / "home").c_str(), c.home);
    scene.base.write("home/KOSLAN.CFG", "NEW\r\nFILE.TXT\r\n");
    scene.base.write("home/file.txt", support::numbered_lines(60));
    ::chmod((scene.base / "home/KOSLAN.CFG").c_str(), c.settings);
    for (const char* name : {"home", "home/KOSLAN.CFG", "home/file.txt"}) {
      own(scene.base / name, a.alice.uid, a.alice.gid);
    }
    const support::RunResult run = scene.run(scene.base / "home");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(scene.base.read("home/file.txt"), rewritten);
  }
  // Root's job on a file in a root:staff 2775 directory (as /var/local), staff without members,
  // named by root's settings file.
  {
    SCOPED_TRACE("a directory of a group without members");
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "local").c_str(), 0775), 0);
    own(scene.base / "local", 0, a.empty);
    ::chmod((scene.base / "local").c_str(), 02775);
    scene.base.write("local/x.cfg", support::numbered_lines(60));
    scene.base.write("KOSLAN.CFG", "NEW\r\nLOCAL\\X.CFG\r\n");
    const support::RunResult run = scene.run(scene.base.path());
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(scene.base.read("local/x.cfg"), rewritten);
  }
  // Alice's own file in a sticky world-writable directory (as /tmp) with a second name she made
  // there; where fs.protected_hardlinks is 1 nobody else could have made it.
  if (support::read_file("/proc/sys/fs/protected_hardlinks") == "1\n") {
    SCOPED_TRACE("a second name in a sticky directory");
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "tmp").c_str(), 01777), 0);
    ::chmod((scene.base / "tmp").c_str(), 01777);
    scene.base.write("tmp/KOSLAN.CFG", "NEW\r\nFILE.TXT\r\n");
    scene.base.write("tmp/file.txt", support::numbered_lines(60));
    own(scene.base / "tmp/KOSLAN.CFG", a.alice.uid, a.alice.gid);
    own(scene.base / "tmp/file.txt", a.alice.uid, a.alice.gid);
    {
      support::AsUser as(a.alice);
      ASSERT_EQ(::link((scene.base / "tmp/file.txt").c_str(), (scene.base / "tmp/second").c_str()),
                0);
    }
    support::RunOptions as_alice;
    as_alice.user = a.alice_name;
    const support::RunResult run = scene.run(scene.base / "tmp", as_alice);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(scene.base.read("tmp/file.txt"), rewritten);
    EXPECT_EQ(scene.base.read("tmp/second"), rewritten);
  }
}

// A group without listed members that anyone may still join: with a password in /etc/gshadow
// (newgrp, sg) whoever knows it, or its administrators there, who may add themselves
// (gpasswd). Its root:group 2775 directory is steered by them: root's job there is refused.
TEST(SteeringRule, AGroupJoinedByPasswordOrByItsAdministratorSteersItsDirectory) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  if (!shell("command -v chgpasswd") || !shell("command -v gpasswd")) {
    GTEST_SKIP() << "chgpasswd or gpasswd is missing (install passwd)";
  }
  struct Case {
    const char* name;
    const char* join;  // the command that opens the group, given its name
    const char* whom;  // who the explanation names
  };
  const std::string group = "k2p" + std::to_string(::getpid() % 100000);
  const Case cases[] = {{"a password", "echo GROUP:sesame | chgpasswd", "(members unknown)"},
                        {"an administrator", "gpasswd -A BOB GROUP", "(BOB)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spelled = [&](std::string text) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"GROUP", group},
                                     std::pair<std::string, std::string>{"BOB", a.bob_name}}) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    ASSERT_TRUE(shell("groupadd " + group));
    ASSERT_TRUE(shell(spelled(c.join)));
    const gid_t gid = Accounts::group_id(group);
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "local").c_str(), 0775), 0);
    own(scene.base / "local", 0, gid);
    ::chmod((scene.base / "local").c_str(), 02775);
    scene.base.write("local/x.cfg", support::numbered_lines(60));
    scene.base.write("KOSLAN.CFG", "NEW\r\nLOCAL\\X.CFG\r\n");
    const support::RunResult run = scene.run(scene.base.path());
    shell("groupdel " + group);
    EXPECT_EQ(run.status, 70);
    EXPECT_EQ(scene.base.read("local/x.cfg"), support::numbered_lines(60));
    EXPECT_NE(run.errors.find(scene.base.path() + "/local may be changed by group " + group + " " +
                              spelled(c.whom) + ", who may not write it\n"),
              std::string::npos)
        << run.errors;
  }
}

// An exFAT medium mounted without uid= (every file root's, 0777) in a root 0750 directory that an
// ACL lets alice pass, as desktops mount media: alice's run and root's go through, as they do
// where the directory above is open to all.
TEST(SteeringRule, AMediumMountedForAUserBelowADirectoryOnlyTheyMayPassIsLetThrough) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  const std::string rewritten = support::with_line_19(support::numbered_lines(60), "NEW");
  for (const char* who : {"alice", "root"}) {
    SCOPED_TRACE(who);
    support::FileSystemMount disk(support::FileSystemKind::exfat_fuse);
    SKIP_IF_MISSING(disk.missing());
    const std::string media = disk.path().substr(0, disk.path().rfind('/'));
    ASSERT_EQ(::chmod(media.c_str(), 0750), 0);
    ASSERT_TRUE(shell("setfacl -m u:" + a.alice_name + ":r-x " + media));
    support::write_file(disk / "KOSLAN.CFG", "NEW\r\nFILE.TXT\r\n");
    support::write_file(disk / "FILE.TXT", support::numbered_lines(60));
    support::RunOptions options;
    options.environment["KOSLAN_EXPLAIN"] = "1";
    if (std::string(who) == "alice") options.user = a.alice_name;
    const support::RunResult run = support::run_koslan2(disk.path(), options);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(support::read_file(disk / "FILE.TXT"), rewritten);
  }
}

// Alice runs with share as her primary group (setpriv --regid) in a 2775 alice:share directory:
// bob, in share, has swapped her cfg/ and her private priv/ there. Her run is refused, and her
// private file keeps its lines.
TEST(SteeringRule, TheRunsOwnGroupSteersLikeAnyOtherGroup) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  if (!shell("command -v setpriv")) GTEST_SKIP() << "setpriv is missing (install util-linux)";
  if (std::string why = support::make_koslan2_reachable_by(a.alice_name); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Scene scene;
  ASSERT_EQ(::mkdir((scene.base / "proj").c_str(), 0775), 0);
  own(scene.base / "proj", a.alice.uid, a.share);
  ::chmod((scene.base / "proj").c_str(), 02775);
  for (const char* name : {"proj/cfg", "proj/priv"}) {
    ASSERT_EQ(::mkdir((scene.base / name).c_str(), 0755), 0);
    own(scene.base / name, a.alice.uid, a.share);
  }
  scene.base.write("proj/cfg/data.txt", support::numbered_lines(60));
  scene.base.write("proj/priv/data.txt", secret_lines(60));
  ::chmod((scene.base / "proj/priv/data.txt").c_str(), 0600);
  own(scene.base / "proj/cfg/data.txt", a.alice.uid, a.share);
  own(scene.base / "proj/priv/data.txt", a.alice.uid, a.alice.gid);
  scene.base.write("KOSLAN.CFG", "ALICE\r\nPROJ\\CFG\\DATA.TXT\r\n");
  // Bob's exchange of the two directories, made with his own rights.
  ASSERT_TRUE(shell("setpriv --reuid=" + std::to_string(a.bob.uid) +
                    " --regid=" + std::to_string(a.bob.gid) + " --init-groups mv -T --exchange " +
                    (scene.base / "proj/cfg") + " " + (scene.base / "proj/priv")) ||
              shell("setpriv --reuid=" + std::to_string(a.bob.uid) +
                    " --regid=" + std::to_string(a.bob.gid) + " --init-groups sh -c 'cd " +
                    (scene.base / "proj") + " && mv cfg t && mv priv cfg && mv t priv'"));
  ASSERT_EQ(scene.base.read("proj/cfg/data.txt"), secret_lines(60));
  support::RunOptions as_alice;
  as_alice.wrapper = {"setpriv", "--reuid=" + std::to_string(a.alice.uid),
                      "--regid=" + std::to_string(a.share), "--init-groups"};
  const support::RunResult run = scene.run(scene.base.path(), as_alice);
  EXPECT_EQ(run.status, 70) << run.errors;
  EXPECT_NE(run.errors.find("group " + a.share_name + " (" + a.bob_name + ")"), std::string::npos)
      << run.errors;
  EXPECT_EQ(scene.base.read("proj/cfg/data.txt"), secret_lines(60));
}

// A 0777 directory P/ is bind-mounted below the root-only S/, or S/ was closed while a process
// of bob's had its working directory inside: bob still reaches the names there, and has put
// root's other file under the target's name. Root's run on the target is refused.
TEST(SteeringRule, ADirectoryBelowOneOnlyRootMayPassStillSteersThroughABindOrAWorkingDirectory) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  for (const char* way : {"bind mount", "working directory"}) {
    SCOPED_TRACE(way);
    Scene scene;
    const bool bind = std::string(way) == "bind mount";
    ASSERT_EQ(::mkdir((scene.base / "S").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((scene.base / "S/mnt").c_str(), 0777), 0);
    std::string open_dir = scene.base / "S/mnt";
    if (bind) {
      ASSERT_EQ(::mkdir((scene.base / "P").c_str(), 0777), 0);
      open_dir = scene.base / "P";
      if (::mount(open_dir.c_str(), (scene.base / "S/mnt").c_str(), nullptr, MS_BIND, nullptr) !=
          0) {
        GTEST_SKIP() << "a bind mount failed";
      }
    }
    ::chmod(open_dir.c_str(), 0777);
    scene.base.write(open_dir.substr(scene.base.path().size() + 1) + "/target.txt",
                     support::numbered_lines(60));
    scene.base.write(open_dir.substr(scene.base.path().size() + 1) + "/other.txt",
                     secret_lines(60));
    ::chmod((open_dir + "/other.txt").c_str(), 0600);
    pid_t holder = -1;
    std::string bobs_way = open_dir;
    if (!bind) {
      holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(open_dir.c_str()) == 0 && ::setgid(a.bob.gid) == 0 &&
            ::setuid(a.bob.uid) == 0) {
          ::prctl(PR_SET_DUMPABLE, 1);  // bob may reach its working directory through /proc
          ::pause();
        }
        ::_exit(1);
      }
      const std::string cwd = "/proc/" + std::to_string(holder) + "/cwd";
      for (int k = 0; k < 2000 && support::state_of(cwd + "/target.txt").content.empty(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      bobs_way = cwd;
    }
    ASSERT_EQ(::chmod((scene.base / "S").c_str(), 0700), 0);
    {
      support::AsUser as(a.bob);
      ASSERT_EQ(::rename((bobs_way + "/other.txt").c_str(), (bobs_way + "/target.txt").c_str()), 0);
    }
    scene.base.write("KOSLAN.CFG", "ROOT\r\nS\\MNT\\TARGET.TXT\r\n");
    const support::RunResult run = scene.run(scene.base.path());
    EXPECT_EQ(run.status, 70) << run.errors;
    EXPECT_NE(run.errors.find("/S/mnt may be changed by every user, who may not read it\n"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(support::read_file(open_dir + "/target.txt"), secret_lines(60));
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    if (bind) ::umount2((scene.base / "S/mnt").c_str(), MNT_DETACH);
  }
}

// --- each a change to the rule that no other test would notice ---

// base/W/t.txt is root's 0644 file in a root 0755 directory; base/C/ holds a KOSLAN.CFG naming it.
// Only how C/ or the settings file may be changed decides whether anyone else steers.
struct Audit {
  Audit() {
    EXPECT_EQ(::mkdir((scene.base / "W").c_str(), 0755), 0);
    scene.base.write("W/t.txt", support::numbered_lines(60));
    EXPECT_EQ(::mkdir((scene.base / "C").c_str(), 0755), 0);
    scene.base.write("C/KOSLAN.CFG", "ROOT\r\n..\\W\\T.TXT\r\n");
  }
  // Root's run in C/ is refused, and the target keeps its lines.
  void expect_refused() {
    const support::RunResult run = scene.run(scene.base / "C");
    EXPECT_EQ(run.status, 70) << run.errors;
    EXPECT_NE(run.errors.find(": refused "), std::string::npos) << run.errors;
    EXPECT_EQ(scene.base.read("W/t.txt"), support::numbered_lines(60));
  }
  Scene scene;
};

TEST(SteeringAudit, RootsSettingsFileInADirectoryAnotherUserOwnsIsRefused) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  Audit audit;
  own(audit.scene.base / "C", a.bob.uid, a.bob.gid);
  audit.expect_refused();
}

TEST(SteeringAudit, RootsSettingsFileInAWorldWritableDirectoryIsRefused) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  Audit audit;
  ASSERT_EQ(::chmod((audit.scene.base / "C").c_str(), 0777), 0);
  audit.expect_refused();
}

// No directory on the way is group-writable: only the ACL entry lets bob change C/.
TEST(SteeringAudit, ADirectoryWhoseAccessListLetsAnotherUserWriteIsRefused) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  Audit audit;
  ASSERT_TRUE(shell("setfacl -m u:" + a.bob_name + ":rwx " + (audit.scene.base / "C")));
  audit.expect_refused();
}

// Root's 0600 settings file in a 0777 directory names a file every user may write: every user
// could have chosen it, and none but root may read it, so its item 1 reaches no file.
TEST(SteeringAudit, ARootOnlySettingsFileInAWorldWritableDirectoryIsNeverCopiedOut) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  Audit audit;
  ASSERT_EQ(::chmod((audit.scene.base / "C").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((audit.scene.base / "C/KOSLAN.CFG").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((audit.scene.base / "W/t.txt").c_str(), 0666), 0);
  audit.expect_refused();
}

// The group class decides for a group's members, whatever the other bits say: members may
// change a directory their group may write and pass, none that it may only write; a member may
// not pass a directory whose group class leaves out searching, though every other user may.
TEST(SteeringAudit, MembersOfAGroupThatMayPassADirectorySteerAndNoOthers) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  struct Case {
    const char* name;
    bool bobs_settings;  // bob's settings file names D\T.TXT (0666); else root's in C/ (D is C)
    mode_t directory;    // of root:share
    int status;
  };
  const Case cases[] = {
      {"root's settings file in a directory share may write and pass", false, 0770, 70},
      {"root's settings file in a directory share may write but not pass", false, 0760, 0},
      {"bob's, through a directory every user but share may pass", true, 0765, 70},
      {"bob's, through a directory only share may pass", true, 0750, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Audit audit;
    const std::string directory = audit.scene.base / (c.bobs_settings ? "W" : "C");
    if (c.bobs_settings) {
      ASSERT_EQ(::chmod((audit.scene.base / "W/t.txt").c_str(), 0666), 0);
      audit.scene.bobs_settings(a, "..\\W\\T.TXT");
    }
    own(directory, 0, a.share);
    ASSERT_EQ(::chmod(directory.c_str(), c.directory), 0);
    const support::RunResult run =
        audit.scene.run(audit.scene.base / (c.bobs_settings ? "B" : "C"));
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_EQ(audit.scene.base.read("W/t.txt"),
              c.status == 0 ? support::with_line_19(support::numbered_lines(60),
                                                    c.bobs_settings ? "BOB" : "ROOT")
                            : support::numbered_lines(60));
  }
}

// Root's settings file that every user may write, in a directory only root may pass, with a
// second name in an open one: who may write a file does not depend on the name it is reached by.
TEST(SteeringAudit, ASettingsFileEveryUserMayWriteThroughASecondNameIsRefused) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  Audit audit;
  ASSERT_EQ(::chmod((audit.scene.base / "C/KOSLAN.CFG").c_str(), 0666), 0);
  ASSERT_EQ(::link((audit.scene.base / "C/KOSLAN.CFG").c_str(),
                   (audit.scene.base / "second.cfg").c_str()),
            0);
  ASSERT_EQ(::chmod((audit.scene.base / "C").c_str(), 0700), 0);
  audit.expect_refused();
}

// The openings whose descriptor is on `path`, as strace -f -y writes them (each line begins
// with the process number).
std::vector<std::string> openings_of(const std::string& log, const std::string& path) {
  std::vector<std::string> found;
  std::istringstream lines(support::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos ||
        (line.compare(call, 4, "open") != 0 && line.compare(call, 6, "creat(") != 0)) {
      continue;
    }
    const std::size_t result = line.rfind(") = ");
    if (result != std::string::npos && line.find("<" + path + ">", result) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// An ext4 image whose root directory (0755) and link DATA.TXT -> base/V/secret.txt are root's,
// mounted at base/mnt (the mount point owned by whoever mounts) by `mount_command`, given the
// image and the mount point; unmounted when it goes. Root makes the image: who mounts it is what
// matters, and any user may make an image with whatever owners in it.
struct MountedImage {
  MountedImage(
      const Scene& scene, const support::Identity& mounter,
      const std::function<std::string(const std::string&, const std::string&)>& mount_command)
      : point(scene.base / "mnt") {
    ::chmod(images.path().c_str(), 0755);
    const std::string tree = images / "tree";
    const std::string image = images / "disk.img";
    if (::mkdir(tree.c_str(), 0755) != 0 || ::chmod(tree.c_str(), 0755) != 0 ||
        ::symlink((scene.base / "V/secret.txt").c_str(), (tree + "/DATA.TXT").c_str()) != 0 ||
        !shell("mke2fs -q -t ext4 -O ^has_journal -d " + tree + " " + image + " 4M") ||
        ::chown(image.c_str(), mounter.uid, mounter.gid) != 0 ||
        ::mkdir(point.c_str(), 0755) != 0 ||
        ::chown(point.c_str(), mounter.uid, mounter.gid) != 0) {
      why_not = "the image or its mount point could not be made";
      return;
    }
    const std::string command = mount_command(image, point);
    mounted = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    struct stat below {};
    struct stat above {};
    if (!mounted || ::stat(point.c_str(), &below) != 0 ||
        ::stat(scene.base.path().c_str(), &above) != 0 || below.st_dev == above.st_dev) {
      why_not = "mounting the image failed: " + command;
    }
  }
  ~MountedImage() {
    if (mounted && !shell("umount " + point)) shell("umount -l " + point);
  }
  TempDir images;
  std::string point;
  bool mounted = false;
  std::string why_not;
};

bool fuse_allows_other_users() {
  std::istringstream lines(support::read_file("/etc/fuse.conf"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t begin = line.find_first_not_of(" \t");
    const std::size_t end = line.find_last_not_of(" \t\r");
    if (begin != std::string::npos && line.substr(begin, end + 1 - begin) == "user_allow_other") {
      return true;
    }
  }
  return false;
}

struct MountCase {
  const char* name;
  bool by_bob;    // else root mounts the image
  bool recorded;  // mount(8) records bob as its user in /run/mount/utab
  // The command that mounts, given bob's name, the image and the mount point.
  std::function<std::string(const std::string&, const std::string&, const std::string&)> mount;
};

// Root's settings file in base/ names MNT\DATA.TXT on the image: where bob mounted it, every
// owner it shows is bob's word, so bob steers the run, and may not search V/: refused before
// secret.txt is opened for anything but its path, the explanation naming him. Where root
// mounted it, its owners are believed and the run rewrites secret.txt through the link.
void expect_owners_believed_only_from_root(const MountCase& c, const Accounts& a) {
  SCOPED_TRACE(c.name);
  Scene scene;
  scene.base.write("V/secret.txt", secret_lines(60));
  ::chmod((scene.base / "V/secret.txt").c_str(), 0600);
  const MountedImage disk(scene, c.by_bob ? a.bob : support::Identity{0, 0},
                          [&](const std::string& image, const std::string& point) {
                            return c.mount(a.bob_name, image, point);
                          });
  if (!disk.why_not.empty()) GTEST_SKIP() << disk.why_not;
  if (c.recorded && support::read_file("/run/mount/utab")
                            .find("TARGET=" + disk.point + " ROOT=/ OPTS=user=" + a.bob_name) ==
                        std::string::npos) {
    GTEST_SKIP() << "mount recorded no user in /run/mount/utab";
  }
  scene.base.write("KOSLAN.CFG", "ROOT\r\nMNT\\DATA.TXT\r\n");
  TempDir logs;
  support::RunOptions traced;
  traced.wrapper = {"strace", "-f", "-y", "-o", logs / "log"};
  const support::RunResult run = scene.run(scene.base.path(), traced);
  if (!c.by_bob) {
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(scene.base.read("V/secret.txt"), support::with_line_19(secret_lines(60), "ROOT"));
    return;
  }
  EXPECT_EQ(run.status, 70) << run.errors;
  EXPECT_EQ(run.output, report_70("0071"));
  const std::string why = "refused " + scene.base.path() + "/mnt/DATA.TXT: " + scene.base.path() +
                          "/mnt is a file system mounted by user " + a.bob_name +
                          ", who may not search " + scene.base.path() + "/V\n";
  ASSERT_GE(run.errors.size(), why.size()) << run.errors;
  EXPECT_EQ(run.errors.substr(run.errors.size() - why.size()), why);
  EXPECT_EQ(scene.base.read("V/secret.txt"), secret_lines(60));
  ASSERT_FALSE(openings_of(logs / "log", scene.base / "KOSLAN.CFG").empty())
      << "the trace shows no opening";
  for (const std::string& line : openings_of(logs / "log", scene.base / "V/secret.txt")) {
    EXPECT_NE(line.find("O_PATH"), std::string::npos) << "opened not as a path only: " << line;
  }
}

// A FUSE file system records who mounted it (user_id): bob's, with allow_other so that root's run
// sees it at all, is not believed; root's own is.
TEST(SteeringRule, OwnersShownByAFuseFileSystemAnOrdinaryUserMountedAreNotBelieved) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  for (const char* tool : {"strace", "mke2fs", "fuse2fs", "runuser"}) {
    SKIP_IF_MISSING(support::missing_tool(tool));
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  const MountCase cases[] = {
      {"root's mount", false, false,
       [](const std::string&, const std::string& image, const std::string& point) {
         return "fuse2fs -o allow_other " + image + " " + point;
       }},
      {"bob's mount", true, false,
       [](const std::string& bob, const std::string& image, const std::string& point) {
         return "runuser -u " + bob + " -- fuse2fs -o allow_other " + image + " " + point;
       }},
  };
  for (const MountCase& c : cases) {
    if (c.by_bob && !fuse_allows_other_users()) {
      GTEST_SKIP() << "needs user_allow_other in /etc/fuse.conf";
    }
    expect_owners_believed_only_from_root(c, a);
  }
}

// A medium an ordinary user mounted through a "user" entry of /etc/fstab is the kernel's
// file system, but mount(8) records the user in /run/mount/utab (user=bob). Root's mount with
// the same option leaves the same record, without an fstab entry.
TEST(SteeringRule, OwnersShownByAMediumTheMountToolRecordsAsAUsersAreNotBelieved) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  for (const char* tool : {"strace", "mke2fs", "losetup"}) {
    SKIP_IF_MISSING(support::missing_tool(tool));
  }
  const MountCase cases[] = {
      {"root's mount", false, false,
       [](const std::string&, const std::string& image, const std::string& point) {
         return "mount -o loop " + image + " " + point;
       }},
      {"bob's mount", true, true,
       [](const std::string& bob, const std::string& image, const std::string& point) {
         return "mount -o loop,user=" + bob + " " + image + " " + point;
       }},
  };
  for (const MountCase& c : cases) expect_owners_believed_only_from_root(c, a);
}

// The device a mount point's line of /proc/self/mountinfo names as its source.
std::string source_mounted_at(const std::string& point) {
  std::istringstream lines(support::read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() > 4 && fields[4] == point && fields.end() - dash > 2) return *(dash + 2);
  }
  return {};
}

// Root's run in base/ with bob's medium, mounted with the "user" option on base/mnt, whose
// DATA.TXT is a link to root's base/V/secret.txt; the settings file names MNT\DATA.TXT, and the
// run is traced to `log`. The tests take the medium off the tree while the run enters it.
class UserMediumRace : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_ACCOUNTS(a);
    for (const char* tool : {"strace", "mke2fs", "losetup", "umount"}) {
      SKIP_IF_MISSING(support::missing_tool(tool));
    }
    if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot delay calls here";
    scene.base.write("V/secret.txt", secret_lines(60));
    ::chmod((scene.base / "V/secret.txt").c_str(), 0600);
    disk = std::make_unique<MountedImage>(
        scene, a.bob, [&](const std::string& image, const std::string& point) {
          return "mount -o loop,user=" + a.bob_name + " " + image + " " + point;
        });
    if (!disk->why_not.empty()) GTEST_SKIP() << disk->why_not;
    if (support::read_file("/run/mount/utab").find("TARGET=" + disk->point) == std::string::npos) {
      GTEST_SKIP() << "mount recorded no user in /run/mount/utab";
    }
    scene.base.write("KOSLAN.CFG", "ROOT\r\nMNT\\DATA.TXT\r\n");
  }

  // The run, traced with `strace` and the options given, explaining itself.
  support::RunResult run_traced(std::vector<std::string> strace_options) {
    support::RunOptions traced;
    traced.environment["KOSLAN_EXPLAIN"] = "1";
    traced.wrapper = {"strace", "-o", log};
    traced.wrapper.insert(traced.wrapper.end(), strace_options.begin(), strace_options.end());
    return scene.run(scene.base.path(), traced);
  }

  void expect_secret_kept() { EXPECT_EQ(scene.base.read("V/secret.txt"), secret_lines(60)); }

  Accounts a;
  Scene scene;
  std::unique_ptr<MountedImage> disk;
  TempDir logs;
  const std::string log = logs / "log";
};

// The mount tool's record is read after the walk entered a file system: a medium bob mounted
// with the "user" option and that is taken off the tree in between (its record goes with it)
// is not passed for root's. The look at its path then finds the directory below, and the mount
// table, which no longer lists it, counts it as another user's: refused, the file behind the
// link kept.
TEST_F(UserMediumRace, AUserMountTakenOffTheTreeAsTheRunEntersItIsNotBelieved) {
  std::thread unmounter([&] {
    // The walk has opened the mount's root; its look at the file system is held back.
    if (!support::wait_for_text(log, "\"mnt\"", 20)) return;
    disk->mounted = !shell("umount -l " + disk->point);
  });
  const support::RunResult run = run_traced({"-e", "inject=fstatfs:delay_enter=1000000"});
  unmounter.join();
  if (disk->mounted) GTEST_SKIP() << "the medium could not be taken off the tree";
  EXPECT_EQ(run.status, 70) << run.errors;
  expect_secret_kept();
}

// Bob takes his medium off the tree once the walk has entered it, before the mount tool's record
// is read, and mounts it there again before the look at the path: the new mount shows the same
// device and inode as the one the walk holds, its record written after the reading. The look
// finds another mount than the walk's, the mount table names bob, and the run is refused.
TEST_F(UserMediumRace, AUserMediumMountedAgainAsTheRunEntersItIsNotBelieved) {
  const std::string device = source_mounted_at(disk->point);
  if (device.rfind("/dev/", 0) != 0) GTEST_SKIP() << "no device for " << disk->point;
  bool taken_off = false;
  std::thread remounter([&] {
    // The walk has entered the medium; its look at the file system is held back.
    if (!support::wait_for_text(log, "fstatfs(", 20)) return;
    taken_off = shell("umount -l " + disk->point);
    // The mount tool's record has been read; the look at the path is held back.
    if (!taken_off || !support::wait_for_text(log, "statx(", 20)) return;
    disk->mounted = shell("mount -o user=" + a.bob_name + " " + device + " " + disk->point);
  });
  const support::RunResult run =
      run_traced({"-P", disk->point, "-e", "inject=fstatfs:delay_enter=1000000", "-e",
                  "inject=statx:delay_enter=1000000"});
  remounter.join();
  if (!taken_off || !disk->mounted) GTEST_SKIP() << "the medium could not be mounted again";
  EXPECT_EQ(run.status, 70) << run.errors;
  EXPECT_EQ(run.output, report_70("0071"));
  const std::string why = "refused " + scene.base.path() + "/mnt/DATA.TXT: " + scene.base.path() +
                          "/mnt is a file system mounted by user " + a.bob_name +
                          ", who may not search " + scene.base.path() + "/V\n";
  ASSERT_GE(run.errors.size(), why.size()) << run.errors;
  EXPECT_EQ(run.errors.substr(run.errors.size() - why.size()), why);
  expect_secret_kept();
}

// /etc/fstab as it was, put back when the test ends.
struct FstabKept {
  FstabKept() : text(support::read_file("/etc/fstab")) {}
  ~FstabKept() { support::write_file("/etc/fstab", text); }
  FstabKept(const FstabKept&) = delete;
  FstabKept& operator=(const FstabKept&) = delete;
  std::string text;
};

// A "users" entry of /etc/fstab lets any user mount its medium, and mount(8) then records no one:
// bob's mount there is not believed, as no one can tell it from root's.
TEST(SteeringRule, AMediumOnAMountPointEveryUserMayMountOnIsNotBelieved) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  for (const char* tool : {"strace", "mke2fs", "losetup", "mount", "runuser"}) {
    SKIP_IF_MISSING(support::missing_tool(tool));
  }
  if (::access("/etc/fstab", W_OK) != 0) GTEST_SKIP() << "/etc/fstab cannot be written";
  const FstabKept fstab;
  Scene scene;
  scene.base.write("V/secret.txt", secret_lines(60));
  ::chmod((scene.base / "V/secret.txt").c_str(), 0600);
  const MountedImage disk(scene, a.bob, [&](const std::string& image, const std::string& point) {
    support::write_file("/etc/fstab",
                        fstab.text + image + " " + point + " ext4 loop,users,noauto 0 0\n");
    return "runuser -u " + a.bob_name + " -- mount " + point;
  });
  if (!disk.why_not.empty()) GTEST_SKIP() << disk.why_not;
  scene.base.write("KOSLAN.CFG", "ROOT\r\nMNT\\DATA.TXT\r\n");
  support::RunOptions explained;
  explained.environment["KOSLAN_EXPLAIN"] = "1";
  const support::RunResult run = scene.run(scene.base.path(), explained);
  EXPECT_EQ(run.status, 70) << run.errors;
  EXPECT_EQ(run.output, report_70("0071"));
  EXPECT_NE(run.errors.find(scene.base.path() + "/mnt is a file system mounted by"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(scene.base.read("V/secret.txt"), secret_lines(60));
}

struct FifoCase {
  const char* name;
  const char* named;  // the target as root's settings file names it
  const char* fifo;   // where the FIFO lies below base/
  std::function<void(const TempDir&, const Accounts&)> prepare;
};

// Root's settings file names a root FIFO that another user could have put under the target's
// name: the run is refused before the FIFO is opened for anything but its path, so that no
// writer waiting on it ever sees a reader come.
void expect_opened_only_as_a_path(const FifoCase& c, const Accounts& a) {
  SCOPED_TRACE(c.name);
  Scene scene;
  c.prepare(scene.base, a);
  scene.base.write("KOSLAN.CFG", std::string("ROOT\r\n") + c.named + "\r\n");
  TempDir logs;
  support::RunOptions traced;
  traced.wrapper = {"strace", "-f", "-y", "-o", logs / "log"};
  traced.timeout_seconds = 20;
  const support::RunResult run = scene.run(scene.base.path(), traced);
  EXPECT_EQ(run.status, 70) << run.errors;
  EXPECT_NE(run.errors.find(": refused "), std::string::npos) << run.errors;
  ASSERT_FALSE(openings_of(logs / "log", scene.base / "KOSLAN.CFG").empty())
      << "the trace shows no opening";
  for (const std::string& line : openings_of(logs / "log", scene.base / c.fifo)) {
    EXPECT_NE(line.find("O_PATH"), std::string::npos) << "opened not as a path only: " << line;
  }
}

TEST(SteeringAudit, ARootFifoOthersCouldHavePutThereIsOpenedOnlyAsAPath) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  SKIP_IF_MISSING(support::missing_tool("strace"));
  const FifoCase cases[] = {
      {"in a directory every user may write", "D\\T.FIF", "D/t.fif",
       [](const TempDir& base, const Accounts&) {
         ASSERT_EQ(::mkdir((base / "D").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((base / "D").c_str(), 0777), 0);
         ASSERT_EQ(::mkfifo((base / "D/t.fif").c_str(), 0600), 0);
       }},
      {"in a root 0755 directory inside one every user may write", "O\\D\\T.FIF", "O/D/t.fif",
       [](const TempDir& base, const Accounts&) {
         ASSERT_EQ(::mkdir((base / "O").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((base / "O").c_str(), 0777), 0);
         ASSERT_EQ(::mkdir((base / "O/D").c_str(), 0755), 0);
         ASSERT_EQ(::mkfifo((base / "O/D/t.fif").c_str(), 0600), 0);
       }},
  };
  for (const FifoCase& c : cases) expect_opened_only_as_a_path(c, a);
}

// The same with the FIFO's second name elsewhere and its name in a sticky directory, where
// only root may change the name itself: the refusal comes from the second name.
TEST(SteeringAudit, ARootFifoWithASecondNameInAStickyDirectoryIsOpenedOnlyAsAPath) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  SKIP_IF_MISSING(support::missing_tool("strace"));
  const FifoCase cases[] = {
      {"every user may write the sticky directory", "D\\T.FIF", "D/t.fif",
       [](const TempDir& base, const Accounts&) {
         ASSERT_EQ(::mkdir((base / "D").c_str(), 01777), 0);
         ASSERT_EQ(::chmod((base / "D").c_str(), 01777), 0);
         ASSERT_EQ(::mkfifo((base / "D/t.fif").c_str(), 0600), 0);
         ASSERT_EQ(::link((base / "D/t.fif").c_str(), (base / "other.fif").c_str()), 0);
       }},
      {"a group with another member may write the sticky directory (1770)", "D\\T.FIF", "D/t.fif",
       [](const TempDir& base, const Accounts& a) {
         ASSERT_EQ(::mkdir((base / "D").c_str(), 0770), 0);
         own(base / "D", 0, a.share);
         ASSERT_EQ(::chmod((base / "D").c_str(), 01770), 0);
         ASSERT_EQ(::mkfifo((base / "D/t.fif").c_str(), 0600), 0);
         ASSERT_EQ(::link((base / "D/t.fif").c_str(), (base / "other.fif").c_str()), 0);
       }},
  };
  for (const FifoCase& c : cases) expect_opened_only_as_a_path(c, a);
}

// A run under strace that fails the calls named in `calls` with EIO.
support::RunResult run_failing(Scene& scene, const std::string& directory, const char* calls) {
  support::RunOptions failing;
  failing.wrapper = {"strace",    "-f", "-o",
                     "/dev/null", "-e", std::string("inject=") + calls + ":error=EIO"};
  failing.timeout_seconds = 20;
  return scene.run(directory, failing);
}

bool has_access_list(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// D/ has a default ACL letting bob write what is made there; the target has no ACL of its own.
// The new file inherits the default one: when it cannot be taken away, the run fails and leaves
// the target as it was, never a new file that bob may write.
TEST(SteeringAudit, ANewFileThatCannotLoseTheDirectorysDefaultAccessListIsNeverPutInPlace) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot fail calls here";
  Scene scene;
  ASSERT_EQ(::mkdir((scene.base / "D").c_str(), 0755), 0);
  scene.base.write("D/t.txt", support::numbered_lines(60));
  ASSERT_EQ(::chmod((scene.base / "D/t.txt").c_str(), 0644), 0);
  ASSERT_TRUE(shell("setfacl -d -m u:" + a.bob_name + ":rwx " + (scene.base / "D")));
  ASSERT_FALSE(has_access_list(scene.base / "D/t.txt"));
  const support::NameState before = support::state_of(scene.base / "D/t.txt");
  scene.base.write("KOSLAN.CFG", "ROOT\r\nD\\T.TXT\r\n");
  const support::RunResult run = run_failing(scene, scene.base.path(), "fremovexattr");
  EXPECT_NE(run.status, 0) << run.errors;
  EXPECT_EQ(support::state_of(scene.base / "D/t.txt"), before);
  EXPECT_FALSE(has_access_list(scene.base / "D/t.txt"));
  EXPECT_EQ(support::leftovers(scene.base / "D"), std::vector<std::string>{});
}

// D/ on the way has an ACL letting bob change it; its ACL cannot be read (EIO): the run is
// refused, as if every user could change D/, and the target keeps its lines.
TEST(SteeringAudit, AnAccessListThatCannotBeReadOnTheWayIsRefused) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot fail calls here";
  Scene scene;
  ASSERT_EQ(::mkdir((scene.base / "D").c_str(), 0755), 0);
  scene.base.write("D/t.txt", support::numbered_lines(60));
  ASSERT_TRUE(shell("setfacl -m u:" + a.bob_name + ":rwx " + (scene.base / "D")));
  scene.base.write("KOSLAN.CFG", "ROOT\r\nD\\T.TXT\r\n");
  for (const char* calls : {"fgetxattr,getxattr", "getxattr", "fgetxattr"}) {
    SCOPED_TRACE(calls);
    const support::RunResult run = run_failing(scene, scene.base.path(), calls);
    EXPECT_EQ(run.status, 70) << run.errors;
    EXPECT_EQ(scene.base.read("D/t.txt"), support::numbered_lines(60));
  }
}

// The ordinary uses a stricter rule would break: root on a user's own 0600 settings file in that
// user's directory naming that user's own file; an ordinary user's run on their own file in a
// root:root 0775 directory (group root holds only root).
TEST(SteeringAudit, OrdinaryUsesGoThrough) {
  Accounts a;
  SKIP_WITHOUT_ACCOUNTS(a);
  const std::string rewritten = support::with_line_19(support::numbered_lines(60), "NEW");
  {
    SCOPED_TRACE("root on alice's own files");
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "A").c_str(), 0700), 0);
    scene.base.write("A/KOSLAN.CFG", "NEW\r\nFILE.TXT\r\n");
    scene.base.write("A/file.txt", support::numbered_lines(60));
    ::chmod((scene.base / "A/KOSLAN.CFG").c_str(), 0600);
    for (const char* name : {"A", "A/KOSLAN.CFG", "A/file.txt"}) {
      own(scene.base / name, a.alice.uid, a.alice.gid);
    }
    const support::RunResult run = scene.run(scene.base / "A");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(scene.base.read("A/file.txt"), rewritten);
  }
  {
    SCOPED_TRACE("alice in a root:root 0775 directory");
    Scene scene;
    ASSERT_EQ(::mkdir((scene.base / "R").c_str(), 0775), 0);
    ::chmod((scene.base / "R").c_str(), 0775);
    scene.base.write("R/KOSLAN.CFG", "NEW\r\nFILE.TXT\r\n");
    scene.base.write("R/file.txt", support::numbered_lines(60));
    own(scene.base / "R/KOSLAN.CFG", a.alice.uid, a.alice.gid);
    own(scene.base / "R/file.txt", a.alice.uid, a.alice.gid);
    support::RunOptions as_alice;
    as_alice.user = a.alice_name;
    const support::RunResult run = scene.run(scene.base / "R", as_alice);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(scene.base.read("R/file.txt"), rewritten);
  }
}

}  // namespace
