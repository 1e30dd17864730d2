#pragma once
// What the tests of the guarded rewrite on real files share: users, the temporary files left
// in a directory, a target text with line 19 replaced, and whether strace can hold back and
// fail calls here.

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/temp_dir.h"

namespace support {

inline constexpr const char* kTemporaryPrefix = ".KOSLAN-";

struct Identity {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

inline Identity user(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr) return {};
  return {entry->pw_uid, entry->pw_gid};
}

// strace that can fail and hold back calls (fault injection and delays).
inline bool strace_can_inject() {
  return std::system(
             "strace -o /dev/null -e inject=getpid:error=EIO:when=1 "
             "-e inject=getppid:delay_enter=1:when=1 true >/dev/null 2>&1") == 0;
}

// The names in a directory that begin with the temporary prefix.
// The names a directory holds, as it spells them ("." and ".." aside); none when it cannot be
// listed.
inline std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(listing);
  return names;
}

inline std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(directory)) {
    if (name.rfind(kTemporaryPrefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// A text of CR LF lines with line 19 replaced (the text has at least 19 lines, and only its
// first 52 are kept), as a completed run leaves it.
inline std::string with_line_19(const std::string& text, const std::string& replacement) {
  std::string result;
  std::size_t start = 0;
  for (int k = 1; k <= 52 && start < text.size(); ++k) {
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end - start);
    result += (k == 19 ? replacement : line) + "\r\n";
    start = end + 2;
  }
  return result;
}

// 52 lines of about `width` bytes each, ended by CR LF.
inline std::string wide_lines(std::size_t width) {
  std::string text;
  for (int k = 1; k <= 52; ++k) {
    text += "L" + std::to_string(k) + " " + std::string(width, 'x') + "\r\n";
  }
  return text;
}

// One call of a recorded run and its number among the calls of its name, as strace counts
// them for `when=`.
struct TracedCall {
  std::string name;
  int ordinal = 0;
  std::string line;
};

// The calls a clean run in `directory` makes once it has read its target (after the close of
// the handle it read `target` through) up to its end, leaving out the signal dispositions put
// back at the end. `target` is the end of the target's path as the log shows it. A clean run
// that fails is thrown as a failure of the test, with its status and report.
inline std::vector<TracedCall> rewrite_calls(const std::string& directory,
                                             const std::string& target,
                                             const RunOptions& base = {}) {
  TempDir logs;
  ::chmod(logs.path().c_str(), 0777);  // for a run as another user
  RunOptions options = base;
  options.wrapper.insert(options.wrapper.begin(), {"strace", "-y", "-o", logs / "log"});
  const RunResult clean = run_koslan2(directory, options);
  if (clean.status != 0) {
    throw std::runtime_error("the clean run" + (base.user.empty() ? "" : " as " + base.user) +
                             " ended with status " + std::to_string(clean.status) + ", report \"" +
                             clean.output + "\", errors \"" + clean.errors + "\"");
  }
  std::istringstream lines(logs.read("log"));
  std::map<std::string, int> counts;
  std::vector<TracedCall> calls;
  std::string read_handle;  // "N<path>" of the target's read handle, once a read is seen
  bool rewriting = false;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
    const std::string name = line.substr(0, paren);
    const int ordinal = ++counts[name];
    if (rewriting) {
      if (name != "rt_sigaction" && name != "exit_group") calls.push_back({name, ordinal, line});
      continue;
    }
    const std::string handle = line.substr(paren + 1, line.find_first_of(",)", paren) - paren - 1);
    const bool on_target =
        handle.size() > target.size() + 1 &&
        handle.compare(handle.size() - target.size() - 1, target.size(), target) == 0;
    if (name == "read" && on_target) read_handle = handle;
    if (name == "close" && !read_handle.empty() && handle == read_handle) rewriting = true;
  }
  return calls;
}

}  // namespace support
