#pragma once
// Starts the built binary without waiting for it, for tests that signal it, kill it or run
// many at once: no controlling terminal, standard input from /dev/null, standard output to a
// file (or /dev/null), standard error to /dev/null.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/child_signals.h"

namespace support {

struct SpawnOptions {
  std::vector<std::string> wrapper;  // a command to run the binary under, e.g. {"strace", ...}
  std::string output = "/dev/null";  // where standard output goes
  int output_fd = -1;                // or this descriptor, when set
  // When set, a pipe (read end, write end): the child closes its copy of the write end and
  // waits until the read end shows end of file, so that many children can start at once.
  int start_gun[2] = {-1, -1};
};

// Forks and execs; everything the child needs is prepared before the fork.
inline pid_t spawn_koslan2(const std::string& directory, const SpawnOptions& options = {}) {
  std::vector<std::string> command = options.wrapper;
  command.push_back(koslan2_path());
  std::vector<char*> argv;
  for (std::string& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    support::default_signals_for_child();
    ::setsid();
    if (options.start_gun[0] >= 0) {
      ::close(options.start_gun[1]);
      char byte;
      while (::read(options.start_gun[0], &byte, 1) > 0) {
      }
      ::close(options.start_gun[0]);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = options.output_fd >= 0
                        ? options.output_fd
                        : ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0 || ::chdir(directory.c_str()) != 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

// Waits for a spawned child; returns its wait status.
inline int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

}  // namespace support
