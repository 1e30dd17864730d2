#pragma once
// Runs the built koslan2 binary in a directory, as a script would: no controlling terminal,
// standard input from /dev/null, standard output captured.

#include <map>
#include <string>
#include <vector>

namespace support {

// The path of the binary the tests run: the built one, or, once make_koslan2_reachable_by()
// has made one for a user who may not reach the build, its copy open to all.
std::string koslan2_path();

// Makes koslan2_path() a binary that `user` may run. Where a directory on the build's path is
// closed to them (a clone in /root, mode 0700), copies the built binary, once per test process,
// into a directory of its own under /tmp (mode 0755, owned by the tests' user, removed when the
// process ends). Returns "" when the user may run koslan2_path(), else why not.
std::string make_koslan2_reachable_by(const std::string& user);

struct RunOptions {
  std::map<std::string, std::string> environment;  // added to the inherited environment
  std::vector<std::string> wrapper;  // a command to run the binary under, e.g. {"strace", ...}
  // Run as this user (through runuser) when not empty, the binary made reachable by them first:
  // see missing_other_user.
  std::string user;
  int timeout_seconds = 60;
};

struct RunResult {
  std::string output;  // standard output
  std::string errors;  // standard error
  int status = -1;     // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it
};

RunResult run_koslan2(const std::string& directory, const RunOptions& options = {});

// A settings file and target of n lines "line k" CR LF, the usual fixture.
std::string numbered_lines(int count, const std::string& line_end = "\r\n");

}  // namespace support
