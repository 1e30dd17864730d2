#pragma once
// Runs the built koslan2 binary in a directory, as a script would: no controlling terminal,
// standard input from /dev/null, standard output captured.

#include <map>
#include <string>
#include <vector>

namespace support {

// The path of the built binary.
std::string koslan2_path();

struct RunOptions {
  std::map<std::string, std::string> environment;  // added to the inherited environment
  std::vector<std::string> wrapper;  // a command to run the binary under, e.g. {"strace", ...}
  std::string user;  // run as this user (through runuser) when not empty: see missing_other_user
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
