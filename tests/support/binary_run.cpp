#include "support/binary_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/needs.h"

namespace support {
namespace {

void read_all(int out_fd, int err_fd, RunResult& result, pid_t child, int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 200) <= 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got <= 0) {
        fd.fd = -1;
        --open_count;
        continue;
      }
      (fd.fd == out_fd ? result.output : result.errors)
          .append(buffer, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace

std::string koslan2_path() {
  if (const char* path = std::getenv("KOSLAN2_BINARY")) return path;
  return KOSLAN2_BINARY;
}

RunResult run_koslan2(const std::string& directory, const RunOptions& options) {
  std::vector<std::string> command;
  if (!options.user.empty()) {
    // A test that runs as another user skips first where runuser is missing.
    const std::string runuser = tool_path("runuser");
    if (runuser.empty()) throw std::runtime_error(missing_tool("runuser"));
    command = {runuser, "-u", options.user, "--"};
  }
  command.insert(command.end(), options.wrapper.begin(), options.wrapper.end());
  command.push_back(koslan2_path());

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();  // no controlling terminal, as under a script or CI
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(120);
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  read_all(out_pipe[0], err_pipe[0], result, child, options.timeout_seconds);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace support
