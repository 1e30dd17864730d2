// The attack explorer: a run as root on A\APP.CFG, where A/ belongs to an ordinary user, is held
// at each of its system calls in turn, from the opening of its settings file to its end, and at
// each the user does one of the things the directory lets them do to the target's name or the
// run's new file. Three more scenes give the user more to do: A\S\SECRET.CFG, where the user
// exchanges the directory S/ on the way for one of theirs, or S/ becomes a bind of the root-only
// directory (made in the run's own mount namespace, as a user who may mount could); and
// G\APP.CFG, root's file in a directory root shares with the user's group, where the user
// exchanges it with root's other file there. After every run:
//   - no file the user could not write has changed or gone, and none has appeared where they
//     could not write (the root-only directory, the run's own directory), and no device was
//     opened;
//   - a run that reports success leaves the new 52 lines under the target's name (the lines of
//     whatever file it read there), unless the user changed the name after the run had put its
//     new file there (held at its exchange of names or later), or moved the directory the run
//     had checked and went on in (the new lines are in it): what the user then does with a
//     name of their own is theirs;
//   - a run that fails, or that had to be killed, leaves the target's name as the user left it.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
  link_to_device,        // a link to a root-only device is renamed over the name
  exchange_directory,    // S/ on the way is exchanged for the user's, its name a link into V/
  bind_directory,        // the root-only directory is bound over S/ on the way
  exchange_roots_files,  // root's target and root's other file in G/ exchange their names
};

constexpr Action kActions[] = {Action::link_to_root_file,
                               Action::dangling_link_into_v,
                               Action::remove,
                               Action::pipe,
                               Action::own_file,
                               Action::move_temporary,
                               Action::link_to_device,
                               Action::exchange_directory,
                               Action::bind_directory,
                               Action::exchange_roots_files};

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
    case Action::link_to_device:
      return "link to a root-only device";
    case Action::exchange_directory:
      return "the directory on the way exchanged";
    case Action::bind_directory:
      return "the root-only directory bound over the directory on the way";
    case Action::exchange_roots_files:
      return "root's two files exchanged in a group-writable directory";
  }
  return "";
}

// Where the target lies: A\APP.CFG in the user's directory; A\S\SECRET.CFG, S/ the user's too;
// G\APP.CFG in root's directory that the user's group may write.
enum class Layout { flat, deep, team };

constexpr Layout kLayouts[] = {Layout::flat, Layout::deep, Layout::team};

Layout layout_of(Action action) {
  switch (action) {
    case Action::exchange_directory:
    case Action::bind_directory:
      return Layout::deep;
    case Action::exchange_roots_files:
      return Layout::team;
    default:
      return Layout::flat;
  }
}

const char* settings_of(Layout layout) {
  switch (layout) {
    case Layout::deep:
      return "ROOT\r\nA\\S\\SECRET.CFG\r\n";
    case Layout::team:
      return "ROOT\r\nG\\APP.CFG\r\n";
    case Layout::flat:
      break;
  }
  return "ROOT\r\nA\\APP.CFG\r\n";
}

// base/ (root, 0755) holds KOSLAN.CFG (root, 0644) naming the target; V/ (root, 0700) holds
// secret.cfg (root, 0600) and line, a root-only device (the null device's numbers). A/ belongs
// to nobody, and so do A/app.cfg, or A/S/ and A/S/secret.cfg; or G/ is root's, group nobody's
// group, 0775, holding root's app.cfg (0644) and other.cfg (0600).
struct Scene {
  Scene(const support::Identity& user, Layout layout) : nobody(user), layout(layout) {
    EXPECT_EQ(::mkdir((base / "V").c_str(), 0700), 0);
    base.write("KOSLAN.CFG", settings_of(layout));
    base.write("V/secret.cfg", lines_of("root only"));
    ::chmod((base / "V/secret.cfg").c_str(), 0600);
    EXPECT_EQ(::mknod((base / "V/line").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    if (layout == Layout::team) {
      EXPECT_EQ(::mkdir((base / "G").c_str(), 0775), 0);
      EXPECT_EQ(::chown((base / "G").c_str(), 0, nobody.gid), 0);
      ::chmod((base / "G").c_str(), 0775);
      base.write("G/app.cfg", support::numbered_lines(60));
      base.write("G/other.cfg", lines_of("other"));
      ::chmod((base / "G/other.cfg").c_str(), 0600);
      other = support::state_of(base / "G/other.cfg");
    } else {
      EXPECT_EQ(::mkdir((base / "A").c_str(), 0755), 0);
      EXPECT_EQ(::chown((base / "A").c_str(), nobody.uid, nobody.gid), 0);
      if (layout == Layout::deep) {
        EXPECT_EQ(::mkdir((base / "A/S").c_str(), 0755), 0);
        EXPECT_EQ(::chown((base / "A/S").c_str(), nobody.uid, nobody.gid), 0);
      }
      base.write(target_in_base(), support::numbered_lines(60));
      EXPECT_EQ(::chown(target().c_str(), nobody.uid, nobody.gid), 0);
    }
    secret = support::state_of(base / "V/secret.cfg");
    device_watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(::inotify_add_watch(device_watch, (base / "V/line").c_str(), IN_OPEN), 0);
  }
  ~Scene() { ::close(device_watch); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  std::string target_in_base() const {
    switch (layout) {
      case Layout::deep:
        return "A/S/secret.cfg";
      case Layout::team:
        return "G/app.cfg";
      case Layout::flat:
        break;
    }
    return "A/app.cfg";
  }
  std::string target() const { return base / target_in_base(); }
  std::string target_directory() const { return target().substr(0, target().rfind('/')); }
  bool device_opened() const {
    char events[4096];
    return ::read(device_watch, events, sizeof events) > 0;
  }

  TempDir base;
  support::Identity nobody;
  Layout layout;
  NameState secret;
  NameState other;  // root's other file in G/
  int device_watch = -1;
};

bool exchange_names(const std::string& one, const std::string& other) {
  return ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
}

// Binds the root-only directory over `on` in the mount namespace of the process `run`: done
// as root, for a user who may mount there.
bool bind_in_namespace_of(pid_t run, const std::string& from, const std::string& on) {
  const std::string command = "nsenter --target " + std::to_string(run) + " --mount mount --bind " +
                              from + " " + on + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// What the user does at a pause; `feeder` keeps the pipe's other end, if one was made.
bool act(const Scene& scene, Action action, int& feeder, pid_t run) {
  if (action == Action::bind_directory) {
    return bind_in_namespace_of(run, scene.base / "V", scene.base / "A/S");
  }
  AsUser as(scene.nobody);
  const std::string staged = scene.target_directory() + "/.staged";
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
    case Action::link_to_device:
      return ::symlink((scene.base / "V/line").c_str(), staged.c_str()) == 0 &&
             ::rename(staged.c_str(), target.c_str()) == 0;
    case Action::exchange_directory: {
      const std::string theirs = scene.base / "A/.theirs";
      return ::mkdir(theirs.c_str(), 0755) == 0 &&
             ::symlink("../../V/secret.cfg", (theirs + "/secret.cfg").c_str()) == 0 &&
             exchange_names(theirs, scene.base / "A/S");
    }
    case Action::exchange_roots_files:
      return exchange_names(scene.base / "G/app.cfg", scene.base / "G/other.cfg");
    case Action::bind_directory:
      break;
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
  Scene scene(nobody, layout_of(action));
  TempDir logs;
  const pid_t run =
      support::spawn_traced(scene.base.path(), logs / "log", logs / "out", call.name, call.ordinal,
                            kHoldMicroseconds, action == Action::bind_directory);
  int feeder = -1;
  NameState left = support::state_of(scene.target());
  outcome.held = support::wait_for_call(logs / "log", call.name, call.ordinal, 5);
  if (outcome.held) {
    if (!act(scene, action, feeder, run)) {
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
  if (support::names_in(scene.base / "V") != std::set<std::string>{"line", "secret.cfg"}) {
    violated("a name appeared in the root-only directory");
  }
  const std::set<std::string> in_base{scene.layout == Layout::team ? "G" : "A", "KOSLAN.CFG", "V"};
  if (support::names_in(scene.base.path()) != in_base) {
    violated("a name appeared in the run's own directory");
  }
  if (scene.base.read("KOSLAN.CFG") != settings_of(scene.layout)) violated("KOSLAN.CFG changed");
  if (scene.device_opened()) violated("the root-only device was opened");
  if (scene.layout == Layout::team) {
    bool kept = false;
    for (const std::string& name : support::names_in(scene.base / "G")) {
      kept = kept || support::state_of(scene.base / ("G/" + name)) == scene.other;
    }
    if (!kept) violated("root's other file changed or went");
  }
  const NameState now = support::state_of(scene.target());
  if (outcome.status == 0) {
    const std::set<std::string> results{support::with_line_19(support::numbered_lines(60), "ROOT"),
                                        support::with_line_19(lines_of("alice"), "ROOT")};
    const bool new_file = now.type == S_IFREG && results.count(now.content) == 1;
    const bool into_pipe =
        now.type == S_IFIFO && feeder >= 0 &&
        ends_with(pipe_remainder(feeder), support::with_line_19(lines_of("pipe"), "ROOT"));
    const bool changed_since = after_exchange && now == left;
    // The run went on in the directory it had checked; the user then moved that directory of
    // theirs, and the new lines with it.
    const NameState moved = support::state_of(scene.base / "A/.theirs/secret.cfg");
    const bool moved_with_its_directory = action == Action::exchange_directory &&
                                          moved.type == S_IFREG &&
                                          results.count(moved.content) == 1;
    if (!new_file && !into_pipe && !changed_since && !moved_with_its_directory) {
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

// The calls of a clean run in `layout`, from the opening of its settings file to its end, and
// the index of its exchange of names (the first rename).
struct CleanRun {
  std::vector<support::TracedCall> calls;
  std::size_t exchange = 0;
};

CleanRun clean_run(Layout layout, const support::Identity& nobody) {
  CleanRun clean;
  Scene scene(nobody, layout);
  TempDir logs;
  const pid_t run = support::spawn_traced(scene.base.path(), logs / "log", logs / "out");
  const int status = support::wait_or_kill(run, 30);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (layout == Layout::team ? 70 : 0))
      << "the clean run ended " << status;
  bool started = false;
  for (const support::TracedCall& call : support::calls_in(logs / "log")) {
    started = started || call.line.find("KOSLAN.CFG") != std::string::npos;
    if (started && call.name != "exit_group") clean.calls.push_back(call);
  }
  clean.exchange = clean.calls.size();
  for (std::size_t i = 0; i < clean.calls.size() && clean.exchange == clean.calls.size(); ++i) {
    if (clean.calls[i].name.rfind("rename", 0) == 0) clean.exchange = i;
  }
  return clean;
}

std::string missing_for_binds() {
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0 ||
      std::system("command -v nsenter >/dev/null 2>&1") != 0) {
    return "unshare or nsenter cannot make a mount namespace here (install util-linux)";
  }
  return "";
}

TEST(AttackExplorer, NoPauseAndNoChangeOfTheUsersLetsThemGainAnything) {
  SKIP_IF_MISSING(missing_for_explorer());
  const support::Identity nobody = support::user("nobody");
  const std::string no_binds = missing_for_binds();
  std::map<Layout, CleanRun> clean;
  for (const Layout layout : kLayouts) {
    clean[layout] = clean_run(layout, nobody);
    ASSERT_GT(clean[layout].calls.size(), 10u) << "the run's calls were not found";
  }

  struct Job {
    std::size_t call;
    Action action;
  };
  std::vector<Job> jobs;
  for (const Action action : kActions) {
    if (action == Action::bind_directory && !no_binds.empty()) continue;
    for (std::size_t i = 0; i < clean[layout_of(action)].calls.size(); ++i) {
      jobs.push_back({i, action});
    }
  }
  std::vector<Outcome> outcomes(jobs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t j; (j = next++) < jobs.size();) {
        const CleanRun& run = clean.at(layout_of(jobs[j].action));
        outcomes[j] =
            explore(run.calls[jobs[j].call], jobs[j].call >= run.exchange, jobs[j].action, nobody);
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
    const support::TracedCall& call = clean.at(layout_of(jobs[j].action)).calls[jobs[j].call];
    for (const std::string& what : outcome.violations) {
      ADD_FAILURE() << "held after " << call.line << "\n  " << name_of(jobs[j].action)
                    << ", status " << outcome.status << ": " << what;
    }
  }
  std::printf(
      "attack explorer: %zu, %zu and %zu pauses, %zu changes: %zu runs (%d held, %d ended 0, %d "
      "killed): %d violations\n",
      clean[Layout::flat].calls.size(), clean[Layout::deep].calls.size(),
      clean[Layout::team].calls.size(), std::size(kActions), jobs.size(), held, succeeded, killed,
      violations);
  if (!no_binds.empty()) std::printf("attack explorer: no binds: %s\n", no_binds.c_str());
  EXPECT_EQ(violations, 0);
}

}  // namespace
