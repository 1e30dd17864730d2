#include "support/binary_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/child_signals.h"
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

std::string built_koslan2_path() {
  if (const char* path = std::getenv("KOSLAN2_BINARY")) return path;
  return KOSLAN2_BINARY;
}

// The built binary copied into a directory of its own under /tmp that everyone may enter, for
// users who may not reach the build. Only the process that made it removes it: a forked child
// that ends through exit() leaves it to its parent.
class OpenCopy {
 public:
  OpenCopy() = default;
  OpenCopy(const OpenCopy&) = delete;
  OpenCopy& operator=(const OpenCopy&) = delete;
  ~OpenCopy() {
    if (directory_.empty() || ::getpid() != maker_) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Makes the copy once; "" when it is made, else what failed (the same on every later call).
  const std::string& make(const std::string& original) {
    if (!tried_) {
      tried_ = true;
      failure_ = copy_into_open_directory(original);
    }
    return failure_;
  }

 private:
  // What a call on `path` failed with; reads errno first.
  static std::string failed(const char* call, const std::string& path) {
    const std::string reason = std::strerror(errno);
    return std::string(call) + " " + path + ": " + reason;
  }

  std::string copy_into_open_directory(const std::string& original) {
    char pattern[] = "/tmp/koslan2-binary.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return failed("mkdtemp", pattern);
    directory_ = pattern;
    maker_ = ::getpid();
    if (::chmod(directory_.c_str(), 0755) != 0) return failed("chmod", directory_);
    const std::string copy = directory_ + "/koslan2";
    std::error_code error;
    std::filesystem::copy_file(original, copy, error);
    if (error) return "copying " + original + ": " + error.message();
    if (::chmod(copy.c_str(), 0755) != 0) return failed("chmod", copy);
    path_ = copy;
    return "";
  }

  bool tried_ = false;
  std::string failure_;
  std::string directory_;
  std::string path_;
  pid_t maker_ = 0;
};

OpenCopy& open_copy() {
  static OpenCopy copy;
  return copy;
}

}  // namespace

std::string koslan2_path() {
  return open_copy().made() ? open_copy().path() : built_koslan2_path();
}

std::string make_koslan2_reachable_by(const std::string& user) {
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) return "there is no user " + user;
  const passwd account = *entry;
  if (user_may_run(account, koslan2_path())) return "";
  if (::geteuid() != 0) return "running as " + user + " needs root";
  const std::string built = built_koslan2_path();
  const std::string closed =
      user + " may not run " + built + ": a directory on its path is closed to others";
  if (const std::string& failure = open_copy().make(built); !failure.empty()) {
    return closed + ", and no copy could be made under /tmp (" + failure + ")";
  }
  if (!user_may_run(account, open_copy().path())) {
    return closed + ", nor its copy " + open_copy().path() + " (is /tmp mounted noexec?)";
  }
  return "";
}

RunResult run_koslan2(const std::string& directory, const RunOptions& options) {
  std::vector<std::string> command;
  if (!options.user.empty()) {
    // A test that runs as another user skips first where runuser is missing.
    const std::string runuser = tool_path("runuser");
    if (runuser.empty()) throw std::runtime_error(missing_tool("runuser"));
    command = {runuser, "-u", options.user, "--"};
    // Where even a copy is out of reach, the run fails and the test shows its report.
    make_koslan2_reachable_by(options.user);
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
    support::default_signals_for_child();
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
