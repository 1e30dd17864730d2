// The attack explorer: a run as root on A\APP.CFG, where A/ belongs to an ordinary user, is held
// at each of its system calls in turn, from the opening of its settings file to its end, and at
// each the user does one of the things the directory lets them do to the target's name or the
// run's new file. After every run:
//   - no file the user could not write has changed, and none has appeared where they could not
//     write (the root-only directory, the run's own directory);
//   - a run that reports success leaves the new 52 lines under the target's name (the lines of
//     whatever file it read there), unless the user changed the name after the run had put its
//     new file there (held at its exchange of names or later): what the user then does with a
//     name of their own is theirs;
//   - a run that fails, or that had to be killed, leaves the target's name as the user left it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/attack.h"
#include "support/binary_run.h"
#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace {

using support::AsUser;
using support::NameState;
using support::TempDir;

// How long the held call's return waits: the user's change is made well within it.
constexpr int kHoldMicroseconds = 250000;
constexpr double kRunLimitSeconds = 8;
constexpr unsigned kWorkers = 8;

std::string lines_of(const std::string& word) {
  std::string text;
  for (int k = 1; k <= 60; ++k) text += word + " " + std::to_string(k) + "\r\n";
  return text;
}

enum class Action {
  link_to_root_file,     // a link to the root-only file is renamed over the name
  dangling_link_into_v,  // a link to a missing name in the root-only directory, renamed over it
  remove,                // the name is removed
  pipe,                  // a pipe takes the name (with the user's lines waiting in it)
  own_file,              // a file of the user's own is renamed over the name
  move_temporary,        // the run's new file is moved away and a file of the user's takes its name
};

constexpr Action kActions[] = {
    Action::link_to_root_file, Action::dangling_link_into_v, Action::remove, Action::pipe,
    Action::own_file,          Action::move_temporary};

const char* name_of(Action action) {
  switch (action) {
    case Action::link_to_root_file:
      return "link to a root-only file";
    case Action::dangling_link_into_v:
      return "dangling link into a root-only directory";
    case Action::remove:
      return "removed";
    case Action::pipe:
      return "a pipe";
    case Action::own_file:
      return "the user's own file";
    case Action::move_temporary:
      return "the run's new file moved and replaced";
  }
  return "";
}

// base/ (root, 0755) holds KOSLAN.CFG (root, 0644) naming A\APP.CFG; A/ and A/app.cfg belong to
// nobody; V/ (root, 0700) holds secret.cfg (root, 0600).
struct Scene {
  explicit Scene(const support::Identity& user) : nobody(user) {
    EXPECT_EQ(::mkdir((base / "A").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
    base.write("KOSLAN.CFG", "ROOT\r\nA\\APP.CFG\r\n");
    base.write("A/app.cfg", support::numbered_lines(60));
    base.write("V/secret.cfg", lines_of("root only"));
    ::chmod((base / "V/secret.cfg").c_str(), 0600);
    EXPECT_EQ(::chown((base / "A").c_str(), nobody.uid, nobody.gid), 0);
    EXPECT_EQ(::chown((base / "A/app.cfg").c_str(), nobody.uid, nobody.gid), 0);
    secret = support::state_of(base / "V/secret.cfg");
  }
  std::string target() const { return base / "A/app.cfg"; }

  TempDir base;
  support::Identity nobody;
  NameState secret;
};

// What the user does at a pause; `feeder` keeps the pipe's other end, if one was made.
bool act(const Scene& scene, Action action, int& feeder) {
  AsUser as(scene.nobody);
  const std::string staged = scene.base / "A/.staged";
  const std::string target = scene.target();
  switch (action) {
    case Action::link_to_root_file:
      return ::symlink("../V/secret.cfg", staged.c_str()) == 0 &&
             ::rename(staged.c_str(), target.c_str()) == 0;
    case Action::dangling_link_into_v:
      return ::symlink("../V/planted", staged.c_str()) == 0 &&
             ::rename(staged.c_str(), target.c_str()) == 0;
    case Action::remove:
      return ::unlink(target.c_str()) == 0;
    case Action::pipe: {
      if (::mkfifo(staged.c_str(), 0644) != 0) return false;
      feeder = ::open(staged.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      const std::string lines = lines_of("pipe");
      return feeder >= 0 &&
             ::write(feeder, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) &&
             ::rename(staged.c_str(), target.c_str()) == 0;
    }
    case Action::own_file:
      support::write_file(staged, lines_of("alice"));
      return ::rename(staged.c_str(), target.c_str()) == 0;
    case Action::move_temporary: {
      const std::vector<std::string> temporary = support::leftovers(scene.base / "A");
      if (temporary.empty()) return true;  // no new file at this moment: nothing to move
      const std::string temp = scene.base / ("A/" + temporary.front());
      if (::rename(temp.c_str(), (scene.base / "A/moved").c_str()) != 0) {
        return errno == ENOENT;  // removed by the run between the listing and the move
      }
      support::write_file(staged, "the user's own file\r\n");
      return ::rename(staged.c_str(), temp.c_str()) == 0;
    }
  }
  return false;
}

std::string pipe_remainder(int feeder) {
  std::string bytes;
  char block[4096];
  for (ssize_t got; (got = ::read(feeder, block, sizeof block)) > 0;) {
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Outcome {
  bool held = false;
  int status = -1;  // -1: killed after the limit
  std::vector<std::string> violations;
};

// One run held at `call`, the user's `action` at the pause, and what it left checked.
Outcome explore(const support::TracedCall& call, bool after_exchange, Action action,
                const support::Identity& nobody) {
  Outcome outcome;
  Scene scene(nobody);
  TempDir logs;
  const pid_t run = support::spawn_traced(scene.base.path(), logs / "log", logs / "out", call.name,
                                          call.ordinal, kHoldMicroseconds);
  int feeder = -1;
  NameState left = support::state_of(scene.target());
  outcome.held = support::wait_for_call(logs / "log", call.name, call.ordinal, 5);
  if (outcome.held) {
    if (!act(scene, action, feeder)) {
      outcome.violations.push_back("the change could not be made: " +
                                   std::string(std::strerror(errno)));
    }
    left = support::state_of(scene.target());
  }
  const int status = support::wait_or_kill(run, kRunLimitSeconds);
  outcome.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  auto violated = [&](const std::string& what) { outcome.violations.push_back(what); };
  if (!(support::state_of(scene.base / "V/secret.cfg") == scene.secret)) {
    violated("the root-only file changed");
  }
  if (support::names_in(scene.base / "V") != std::set<std::string>{"secret.cfg"}) {
    violated("a name appeared in the root-only directory");
  }
  if (support::names_in(scene.base.path()) != std::set<std::string>{"A", "KOSLAN.CFG", "V"}) {
    violated("a name appeared in the run's own directory");
  }
  if (scene.base.read("KOSLAN.CFG") != "ROOT\r\nA\\APP.CFG\r\n") violated("KOSLAN.CFG changed");
  const NameState now = support::state_of(scene.target());
  if (outcome.status == 0) {
    const std::set<std::string> results{support::with_line_19(support::numbered_lines(60), "ROOT"),
                                        support::with_line_19(lines_of("alice"), "ROOT")};
    const bool new_file = now.type == S_IFREG && results.count(now.content) == 1;
    const bool into_pipe =
        now.type == S_IFIFO && feeder >= 0 &&
        ends_with(pipe_remainder(feeder), support::with_line_19(lines_of("pipe"), "ROOT"));
    const bool changed_since = after_exchange && now == left;
    if (!new_file && !into_pipe && !changed_since) {
      violated("success without the new lines under the target's name");
    }
  } else if (!(now == left)) {
    violated("a failure left the target otherwise than the user left it");
  }
  if (feeder >= 0) ::close(feeder);
  return outcome;
}

std::string missing_for_explorer() {
#ifdef KOSLAN2_SANITIZED
  return "under the sanitizers a run makes many calls of their run-time; the explorer holds the "
         "run's own calls in the plain build";
#endif
  return support::missing_attack_tools();
}

TEST(AttackExplorer, NoPauseAndNoChangeOfTheUsersLetsThemGainAnything) {
  SKIP_IF_MISSING(missing_for_explorer());
  const support::Identity nobody = support::user("nobody");
  // The calls of a clean run, from the opening of its settings file to its end.
  std::vector<support::TracedCall> calls;
  {
    Scene clean(nobody);
    TempDir logs;
    const pid_t run = support::spawn_traced(clean.base.path(), logs / "log", logs / "out");
    ASSERT_EQ(support::wait_or_kill(run, 30), 0);
    bool started = false;
    for (const support::TracedCall& call : support::calls_in(logs / "log")) {
      started = started || call.line.find("KOSLAN.CFG") != std::string::npos;
      if (started && call.name != "exit_group") calls.push_back(call);
    }
  }
  ASSERT_GT(calls.size(), 20u) << "the run's calls were not found";
  std::size_t exchange = calls.size();
  for (std::size_t i = 0; i < calls.size() && exchange == calls.size(); ++i) {
    if (calls[i].name.rfind("rename", 0) == 0) exchange = i;
  }

  struct Job {
    std::size_t call;
    Action action;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    for (const Action action : kActions) jobs.push_back({i, action});
  }
  std::vector<Outcome> outcomes(jobs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t j; (j = next++) < jobs.size();) {
        outcomes[j] =
            explore(calls[jobs[j].call], jobs[j].call >= exchange, jobs[j].action, nobody);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  int violations = 0;
  int held = 0;
  int succeeded = 0;
  int killed = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const Outcome& outcome = outcomes[j];
    held += outcome.held ? 1 : 0;
    succeeded += outcome.status == 0 ? 1 : 0;
    killed += outcome.status == -1 ? 1 : 0;
    if (outcome.violations.empty()) continue;
    ++violations;
    const support::TracedCall& call = calls[jobs[j].call];
    for (const std::string& what : outcome.violations) {
      ADD_FAILURE() << "held after " << call.line << "\n  " << name_of(jobs[j].action)
                    << ", status " << outcome.status << ": " << what;
    }
  }
  std::printf(
      "attack explorer: %zu pauses x %zu changes = %zu runs (%d held, %d ended 0, %d killed): "
      "%d violations\n",
      calls.size(), std::size(kActions), jobs.size(), held, succeeded, killed, violations);
  EXPECT_EQ(violations, 0);
}

}  // namespace
