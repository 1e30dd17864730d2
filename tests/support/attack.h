#pragma once
// What the attack tests on the built binary share: another user's calls made from the test
// itself, a run of the binary held at one of its system calls (strace), the calls of a clean
// run, and a wait for a run that may hang.

#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/guard_scene.h"
#include "support/needs.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace support {

// What an attack by another user on a root run needs: root, the user nobody, and strace that
// can hold a call back; "" when nothing is missing.
inline std::string missing_attack_tools() {
  if (std::string missing = missing_root("a root run attacked by another user"); !missing.empty()) {
    return missing;
  }
  if (user("nobody").uid == static_cast<uid_t>(-1)) return "there is no user nobody";
  if (!strace_can_inject()) return "strace cannot hold calls back here";
  return "";
}

// The calls of this thread check access and own what they create as `user` (the file system
// user and group), as if that user made them; the administrator's rights over files are gone
// meanwhile. Other threads of the test are not affected.
class AsUser {
 public:
  explicit AsUser(const Identity& user) {
    ::setfsgid(user.gid);
    ::setfsuid(user.uid);
  }
  ~AsUser() {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

// The calls a run makes, in order, as strace -y writes them to `log`.
inline std::vector<TracedCall> calls_in(const std::string& log) {
  std::istringstream lines(read_file(log));
  std::map<std::string, int> counts;
  std::vector<TracedCall> calls;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
    const std::string name = line.substr(0, paren);
    calls.push_back({name, ++counts[name], line});
  }
  return calls;
}

// How many calls named `name` a log shows so far (a call shows once strace has begun its line).
inline int calls_seen(const std::string& log, const std::string& name) {
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "(", 0) == 0) ++count;
  }
  return count;
}

// Waits until the log shows call number `ordinal` of `name`, for `seconds` at most.
inline bool wait_for_call(const std::string& log, const std::string& name, int ordinal,
                          double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (calls_seen(log, name) >= ordinal) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// Waits until the log holds a line with `text`, for `seconds` at most.
inline bool wait_for_text(const std::string& log, const std::string& text, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// Starts a run in `directory` under strace, logging every call with its paths to `log`; when
// `name` is given, the return of its call number `ordinal` is held back `delay_us`. With
// `own_mounts`, strace and the run have a mount namespace of their own (unshare), which the
// returned process stands for: what is mounted there is seen by the run alone.
inline pid_t spawn_traced(const std::string& directory, const std::string& log,
                          const std::string& output, const std::string& name = "", int ordinal = 0,
                          int delay_us = 0, bool own_mounts = false) {
  SpawnOptions options;
  options.output = output;
  if (own_mounts) options.wrapper = {"unshare", "--mount", "--propagation", "private"};
  options.wrapper.insert(options.wrapper.end(), {"strace", "-y", "-o", log});
  if (!name.empty()) {
    options.wrapper.insert(options.wrapper.end(),
                           {"-e", "inject=" + name + ":delay_exit=" + std::to_string(delay_us) +
                                      ":when=" + std::to_string(ordinal)});
  }
  return spawn_koslan2(directory, options);
}

// The processes started by `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// The exit status of a run, or -1 when it had to be killed after `seconds` (a run that waits
// for ever on a pipe, say); strace and the run under it are both ended then.
inline int wait_or_kill(pid_t run, double seconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(run, &status, WNOHANG) == run) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const pid_t child : children_of(run)) ::kill(child, SIGKILL);
  ::kill(run, SIGKILL);
  ::waitpid(run, &status, 0);
  return -1;
}

// One name's state, to tell whether it is still as it was left: its kind, which file, and the
// link text or the bytes of a regular file.
struct NameState {
  bool exists = false;
  mode_t type = 0;
  ino_t inode = 0;
  std::string content;

  bool operator==(const NameState&) const = default;
};

inline NameState state_of(const std::string& path) {
  NameState state;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return state;
  state.exists = true;
  state.type = info.st_mode & S_IFMT;
  state.inode = info.st_ino;
  if (S_ISLNK(info.st_mode)) {
    char text[4096];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    if (length > 0) state.content.assign(text, static_cast<std::size_t>(length));
  } else if (S_ISREG(info.st_mode)) {
    state.content = read_file(path);
  }
  return state;
}

}  // namespace support
