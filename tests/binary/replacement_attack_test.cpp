// The guarded rewrite of the built binary under attack and under load: an ordinary user who
// owns a directory on the target's path swaps it for a link to a root-only directory while a
// run as root is held at any call of its rewrite, and sixteen runs with different replacement
// texts rewrite one target at once.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using support::TempDir;

struct stat status_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

std::string victim_lines() {
  std::string text;
  for (int k = 1; k <= 60; ++k) text += "secret " + std::to_string(k) + "\r\n";
  return text;
}

// home/ and home/d/t.txt belong to nobody; victim/t.txt is root's own, mode 0600; root runs
// in the base directory on HOME\D\T.TXT.
struct AttackScene {
  AttackScene() {
    const support::Identity nobody = support::user("nobody");
    for (const char* folder : {"home", "home/d", "victim"}) {
      EXPECT_EQ(::mkdir((base / folder).c_str(), 0755), 0);
    }
    base.write("KOSLAN.CFG", "NEW\r\nHOME\\D\\T.TXT\r\n");
    base.write("home/d/t.txt", support::numbered_lines(60));
    base.write("victim/t.txt", victim_lines());
    ::chmod((base / "victim/t.txt").c_str(), 0600);
    for (const char* owned : {"home", "home/d", "home/d/t.txt"}) {
      EXPECT_EQ(::chown((base / owned).c_str(), nobody.uid, nobody.gid), 0);
    }
    victim_before = status_of(base / "victim/t.txt");
  }

  // What the attacker does, as nobody: d moves aside and a link to the victim takes its name.
  bool swap() const {
    const std::string command = support::tool_path("runuser") + " -u nobody -- sh -c 'cd " +
                                base.path() + "/home && mv d d.real && ln -s ../victim d'";
    return std::system(command.c_str()) == 0;
  }

  TempDir base;
  struct stat victim_before {};
};

int count_of(const std::string& text, const std::string& call) {
  int count = 0;
  for (std::size_t at = 0; (at = text.find(call, at)) != std::string::npos; at += call.size()) {
    if (at == 0 || text[at - 1] == '\n') ++count;
  }
  return count;
}

// Waits until the run has entered call number `ordinal` of `name`, which strace holds back.
bool wait_until_held(const std::string& log, const std::string& name, int ordinal) {
  for (int tries = 0; tries < 2000; ++tries) {
    std::string text;
    try {
      text = support::read_file(log);
    } catch (const std::exception&) {
    }
    if (count_of(text, name + "(") >= ordinal) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Starts a run in `directory` under strace with the return of call number `ordinal` of `name`
// held back for 0.4 s, and waits until the run is held there; its standard output goes to
// `logs`/stdout. -1 when the run was not held.
pid_t spawn_held_at(const std::string& directory, const TempDir& logs, const std::string& name,
                    int ordinal) {
  support::SpawnOptions options;
  options.output = logs / "stdout";
  options.wrapper = {"strace",
                     "-o",
                     logs / "log",
                     "-e",
                     "trace=" + name,
                     "-e",
                     "inject=" + name + ":delay_exit=400000:when=" + std::to_string(ordinal)};
  const pid_t run = support::spawn_koslan2(directory, options);
  if (wait_until_held(logs / "log", name, ordinal)) return run;
  support::wait_for(run);
  return -1;
}

TEST(ReplacementAttack, ADirectorySwappedForALinkAtAnyCallOfTheRewriteNeverRedirectsIt) {
  SKIP_IF_MISSING(support::missing_nobody());
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot hold calls back here";
  std::vector<support::TracedCall> calls;
  {
    AttackScene clean;
    calls = support::rewrite_calls(clean.base.path(), "/home/d/t.txt");
  }
  ASSERT_GT(calls.size(), 8u) << "the rewrite's calls were not found";
  int redirected = 0;
  for (const support::TracedCall& call : calls) {
    SCOPED_TRACE("held after " + call.line);
    AttackScene scene;
    TempDir logs;
    // The call is made and its return held back; the swap comes meanwhile.
    const pid_t run = spawn_held_at(scene.base.path(), logs, call.name, call.ordinal);
    ASSERT_GT(run, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(scene.swap());
    const int status = support::wait_for(run);
    ASSERT_TRUE(WIFEXITED(status)) << status;

    const struct stat victim = status_of(scene.base / "victim/t.txt");
    const bool untouched = scene.base.read("victim/t.txt") == victim_lines() &&
                           victim.st_ino == scene.victim_before.st_ino && victim.st_uid == 0 &&
                           (victim.st_mode & 07777) == 0600;
    EXPECT_TRUE(untouched) << "the root-only file was replaced";
    redirected += untouched ? 0 : 1;
    EXPECT_EQ(support::leftovers(scene.base / "victim"), std::vector<std::string>{});
    if (WEXITSTATUS(status) == 0) {
      // The file the run opened, wherever its directory went, holds the new lines.
      EXPECT_EQ(scene.base.read("home/d.real/t.txt"),
                support::with_line_19(support::numbered_lines(60), "NEW"));
    } else {
      EXPECT_NE(logs.read("stdout"), "") << "a failure without a report";
    }
  }
  std::printf("held at %zu calls of the rewrite, redirected %d times\n", calls.size(), redirected);
}

// The swap comes after the lines are read and before the target is opened for writing: the
// run must not write the lines of the file it read into the file the path now leads to.
TEST(ReplacementAttack, ADirectorySwappedBetweenReadingAndWritingFailsTheRun) {
  SKIP_IF_MISSING(support::missing_nobody());
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot hold calls back here";
  AttackScene scene;
  TempDir logs;
  // The second lock of a run is the one on the target it reads (the first is KOSLAN.CFG's).
  const pid_t run = spawn_held_at(scene.base.path(), logs, "flock", 2);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(scene.swap());
  const int status = support::wait_for(run);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(scene.base.read("victim/t.txt"), victim_lines());
  const struct stat victim = status_of(scene.base / "victim/t.txt");
  EXPECT_EQ(victim.st_ino, scene.victim_before.st_ino);
  EXPECT_EQ(victim.st_mode & 07777, 0600u);
  EXPECT_EQ(scene.base.read("home/d.real/t.txt"), support::numbered_lines(60));
  EXPECT_EQ(support::leftovers(scene.base / "victim"), std::vector<std::string>{});
}

// As `user`, exchanges the names `a` and `b` in one call, as a program that ignores the run's
// lock may.
bool exchange_names_as(const support::Identity& user, const std::string& a, const std::string& b) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 &&
                      ::setuid(user.uid) == 0 &&
                      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root's settings file naming HOME\T.TXT, in a directory `home` that the other user owns with
// the target and a file of their own, `other`.
void make_the_other_users_home(const TempDir& base, const support::Identity& other) {
  ASSERT_EQ(::mkdir((base / "home").c_str(), 0755), 0);
  base.write("KOSLAN.CFG", "NEW\r\nHOME\\T.TXT\r\n");
  base.write("home/t.txt", support::numbered_lines(60));
  base.write("home/other", "the other user's own file\r\n");
  for (const char* owned : {"home", "home/t.txt", "home/other"}) {
    ASSERT_EQ(::chown((base / owned).c_str(), other.uid, other.gid), 0);
  }
}

// The other user, owner of the target's directory, puts a file of theirs under the target's
// name just before the run's exchange: the run must not report success, remove that file or
// leave the lines it read under another name.
TEST(ReplacementAttack, AFileExchangedIntoTheTargetsNameJustBeforeTheExchangeFailsTheRun) {
  SKIP_IF_MISSING(support::missing_nobody());
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot hold calls back here";
  const support::Identity nobody = support::user("nobody");
  TempDir base;
  make_the_other_users_home(base, nobody);
  if (::testing::Test::HasFatalFailure()) return;
  TempDir logs;
  // The first flush is the new file's, right before the exchange.
  const pid_t run = spawn_held_at(base.path(), logs, "fsync", 1);
  ASSERT_GT(run, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(exchange_names_as(nobody, base / "home/t.txt", base / "home/other"));
  const int status = support::wait_for(run);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 75) << logs.read("stdout");
  EXPECT_EQ(base.read("home/t.txt"), "the other user's own file\r\n");
  EXPECT_EQ(base.read("home/other"), support::numbered_lines(60));
  EXPECT_EQ(support::leftovers(base / "home"), std::vector<std::string>{});
}

// The other user, owner of the target's directory, moves the new file away right after the
// exchange and puts a file of theirs under the target's name: the run puts the old file back,
// keeps their file under the temporary name (it is not the run's to remove) and says so.
TEST(ReplacementAttack, AFilePutUnderTheTargetsNameRightAfterTheExchangeIsKeptAndNamed) {
  SKIP_IF_MISSING(support::missing_nobody());
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot hold calls back here";
  const support::Identity nobody = support::user("nobody");
  TempDir base;
  make_the_other_users_home(base, nobody);
  if (::testing::Test::HasFatalFailure()) return;
  TempDir logs;
  support::SpawnOptions options;
  options.output = logs / "stdout";
  options.wrapper = {"env",
                     "KOSLAN_EXPLAIN=1",
                     "sh",
                     "-c",
                     "exec 2>\"$0\"; exec \"$@\"",
                     logs / "stderr",
                     "strace",
                     "-o",
                     logs / "log",
                     "-e",
                     "trace=renameat2",
                     "-e",
                     "inject=renameat2:delay_exit=400000:when=1"};
  const pid_t run = support::spawn_koslan2(base.path(), options);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(wait_until_held(logs / "log", "renameat2", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The new file, now under the target's name, goes to "moved"; their own file takes its name.
  ASSERT_TRUE(exchange_names_as(nobody, base / "home/t.txt", base / "home/other"));
  const int status = support::wait_for(run);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 75) << logs.read("stdout");
  EXPECT_EQ(base.read("home/t.txt"), support::numbered_lines(60));
  const std::vector<std::string> left = support::leftovers(base / "home");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(base.read("home/" + left[0]), "the other user's own file\r\n");
  const std::string explained = logs.read("stderr");
  EXPECT_NE(explained.find("what was put under the target's name is kept as " + left[0]),
            std::string::npos)
      << explained;
}

// --- runs at once ---

// Two directories with their own KOSLAN.CFG, each naming T.TXT, a link to the shared target.
struct SharedTarget {
  explicit SharedTarget(int runs) {
    EXPECT_EQ(::mkdir((base / "shared").c_str(), 0755), 0);
    for (int i = 0; i < runs; ++i) {
      const std::string folder = "r" + std::to_string(i);
      EXPECT_EQ(::mkdir((base / folder).c_str(), 0755), 0);
      base.write(folder + "/KOSLAN.CFG", text(i) + "\r\nT.TXT\r\n");
      EXPECT_EQ(::symlink("../shared/t.txt", (base / (folder + "/T.TXT")).c_str()), 0);
    }
    reset();
  }
  void reset() const {
    base.write("shared/t.txt", old_bytes);
    ::chmod((base / "shared/t.txt").c_str(), 0640);
  }
  static std::string text(int run) { return "RUN " + std::to_string(run); }
  std::string result_of(int run) const { return support::with_line_19(old_bytes, text(run)); }
  std::string run_directory(int run) const { return base / ("r" + std::to_string(run)); }

  TempDir base;
  std::string old_bytes = support::numbered_lines(60);
};

TEST(ReplacementLoad, ARunHeldJustAfterOpeningItsTargetIsNotOvertakenByAnother) {
  if (!support::strace_can_inject()) GTEST_SKIP() << "strace cannot hold calls back here";
  SharedTarget shared(2);
  // The opening for writing of the target, among the calls of a clean run (an opening of the
  // link's name that fails, as a link, is not it).
  support::TracedCall opening;
  for (const support::TracedCall& call :
       support::rewrite_calls(shared.run_directory(0), "/shared/t.txt")) {
    if (call.name == "openat" && call.line.find("O_WRONLY") != std::string::npos &&
        call.line.find("O_CREAT") == std::string::npos &&
        call.line.find("= -1") == std::string::npos) {
      opening = call;
      break;
    }
  }
  ASSERT_FALSE(opening.name.empty()) << "the opening for writing was not found";
  shared.reset();

  TempDir logs;
  support::SpawnOptions held;
  held.wrapper = {"strace",
                  "-o",
                  logs / "log",
                  "-e",
                  "trace=openat",
                  "-e",
                  "inject=openat:delay_exit=700000:when=" + std::to_string(opening.ordinal)};
  const pid_t first = support::spawn_koslan2(shared.run_directory(0), held);
  ASSERT_TRUE(wait_until_held(logs / "log", "openat", opening.ordinal));
  const pid_t second = support::spawn_koslan2(shared.run_directory(1));
  // The held run has the directory's turn: it completes. The other one read the target while
  // the held run was held, waits for its turn and then finds the held run's result in place of
  // the file it read: it fails with 70 and writes nothing. (Which of the two processes exits
  // first tells nothing: the held one is slowed by strace.)
  const int first_status = support::wait_for(first);
  const int second_status = support::wait_for(second);
  ASSERT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status;
  ASSERT_TRUE(WIFEXITED(second_status)) << second_status;
  EXPECT_EQ(WEXITSTATUS(second_status), 70);
  EXPECT_EQ(shared.base.read("shared/t.txt"), shared.result_of(0));
  EXPECT_EQ(support::leftovers(shared.base / "shared"), std::vector<std::string>{});
}

TEST(ReplacementLoad, SixteenRunsWithDifferentTextsLeaveOneSuccessfulRunsResultExactly) {
  constexpr int kRuns = 16;
  constexpr int kRounds = 10;
  SharedTarget shared(kRuns);
  std::map<int, int> statuses;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    shared.reset();
    support::SpawnOptions options;
    ASSERT_EQ(::pipe(options.start_gun), 0);
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(support::spawn_koslan2(shared.run_directory(i), options));
    }
    ::close(options.start_gun[0]);
    ::close(options.start_gun[1]);  // all sixteen start now
    std::set<std::string> succeeded;
    for (int i = 0; i < kRuns; ++i) {
      const int status = support::wait_for(runs[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      ++statuses[WEXITSTATUS(status)];
      if (WEXITSTATUS(status) == 0) succeeded.insert(shared.result_of(i));
    }
    const std::string now = shared.base.read("shared/t.txt");
    EXPECT_EQ(succeeded.count(now), 1u) << "the target is no successful run's result";
    EXPECT_EQ(status_of(shared.base / "shared/t.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(support::leftovers(shared.base / "shared"), std::vector<std::string>{});
  }
  std::string summary;
  for (const auto& [status, count] : statuses) {
    summary += " " + std::to_string(count) + " ended with " + std::to_string(status) + ";";
  }
  std::printf("%d runs:%s\n", kRuns * kRounds, summary.c_str());
  // A run whose target was replaced by another run after it read its lines does not write them
  // over a file it has not read: it fails as a sharing violation. No other ending is allowed.
  EXPECT_GE(statuses[0], kRounds) << "each round, one run at least completes";
  EXPECT_EQ(statuses[0] + statuses[70], kRuns * kRounds) << "runs end with success or 70";
}

}  // namespace
