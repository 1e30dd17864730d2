/*
 * Runs the binary on a pseudo-terminal so that a test can type at it, read what it shows and learn
 * how it ended. The constructor prepares the terminal, queues early keys if asked and forks; the
 * child sets up its streams and becomes the binary. Terminal output gathers in shown_, and the
 * waiting loops keep reading it so that the child is not blocked by a full terminal buffer. Both
 * wait_until_sleeping_in and wait_for_exit can reap the child, and they share the result through
 * reaped_ and exit_.
 */
#include "support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/binary_run.h"
#include "support/child_signals.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Reports errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Never negative, since poll takes a negative timeout as waiting for ever. Less than a full
// millisecond left counts as 0, that is, as expired.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// What the terminal echoes for typed bytes in its usual modes (ECHO, ECHOCTL).
std::string echo_of(std::string_view typed) {
  std::string echo;
  for (char byte : typed) {
    const auto code = static_cast<unsigned char>(byte);
    // A control byte is echoed as a caret and the character 0x40 above it: Ctrl-C, 0x03, gives
    // 0x43 and so "^C". Tab and newline are echoed as they are.
    if (code < 0x20 && byte != '\t' && byte != '\n') {
      echo += '^';
      echo += static_cast<char>(code + 0x40);
    } else {
      echo += byte;
    }
  }
  return echo;
}

int open_stream(Stream stream, int terminal, const std::string& file, int flags) {
  switch (stream) {
    case Stream::terminal:
      return terminal;
    case Stream::file:
      // An input file must already exist, while an output file is created or emptied.
      if (flags == O_RDONLY) return ::open(file.c_str(), flags);
      return ::open(file.c_str(), flags | O_CREAT | O_TRUNC, 0644);
    case Stream::null_device:
      return ::open("/dev/null", flags);
    case Stream::pipe_without_reader: {
      // With the read end closed, a write to the pipe raises SIGPIPE, or fails with EPIPE where
      // that signal is ignored.
      int ends[2];
      if (::pipe(ends) != 0) return -1;
      ::close(ends[0]);
      return ends[1];
    }
  }
  return -1;
}

// A process group of the session's own takes the terminal's foreground, as a shell's does; it
// ends with the terminal (the hang-up reaches the foreground group).
void put_in_background(int terminal) {
  // Parent and child both call setpgid, so the group exists before tcsetpgrp whichever runs first.
  // SIGTTOU is ignored meanwhile because it would stop a caller in a background group. Without a
  // controlling terminal tcsetpgrp fails, and the child ends with 123.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(holder, holder);
  ::signal(SIGTTOU, SIG_IGN);
  if (::tcsetpgrp(terminal, holder) != 0) ::_exit(123);
  ::signal(SIGTTOU, SIG_DFL);
}

}  // namespace

PtySession::PtySession(const std::string& directory, const PtyOptions& options) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
  const char* slave_name = ::ptsname(master_);
  if (slave_name == nullptr) fail("ptsname");
  // The parent keeps this end open for the life of the object, so the modes can still be read
  // after the binary has ended. O_CLOEXEC means the binary gets the terminal only through the
  // streams dup2 gives it.
  slave_ = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) fail("open pty slave");
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ::ioctl(master_, TIOCSWINSZ, &size);
  // With IXON off, Ctrl-S and Ctrl-Q reach the binary as keys instead of stopping and restarting
  // the output.
  if (!options.flow_control) {
    termios modes;
    ::tcgetattr(slave_, &modes);
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
    ::tcsetattr(slave_, TCSANOW, &modes);
  }
  if (!options.typed_before.empty()) {
    type(options.typed_before);
    // The echo shows that the terminal has queued the keys before the binary starts.
    if (!read_until(echo_of(options.typed_before), 5000)) {
      throw std::runtime_error("the terminal did not take the keys typed before the run");
    }
  }
  ::tcgetattr(slave_, &modes_before_);

  const std::string binary = koslan2_path();
  child_ = ::fork();
  if (child_ < 0) fail("fork");
  // A setup step that fails ends the child with its own status: 120 chdir, 121 controlling
  // terminal, 122 streams, 123 foreground, 127 exec. setsid comes before TIOCSCTTY because only a
  // session leader can take a controlling terminal.
  if (child_ == 0) {
    support::default_signals_for_child();
    ::setsid();
    if (options.controlling_terminal && ::ioctl(slave_, TIOCSCTTY, 0) != 0) ::_exit(121);
    if (options.background) put_in_background(slave_);
    const int in = open_stream(options.input, slave_, options.input_file, O_RDONLY);
    const int out = open_stream(options.output, slave_, options.output_file, O_WRONLY);
    // Error output is dropped, so it does not appear in shown_.
    const int err = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0) ::_exit(122);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Comes after the streams are opened, so relative input and output paths are resolved from the
    // test's own directory, not from this one.
    if (::chdir(directory.c_str()) != 0) ::_exit(120);
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

PtySession::~PtySession() {
  // Once a child is reaped its pid may belong to another process, so it must not be signalled
  // again.
  if (child_ > 0 && !reaped_) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

// One write may take only part of the bytes, so the rest is sent in further rounds. After hang_up
// there is no descriptor to write to, and this throws.
void PtySession::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(master_, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fail("write to the terminal");
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

void PtySession::signal(int number) {
  ::kill(child_, number);
}

// Closing the master is what hangs up the terminal. The -1 keeps later reads and the destructor
// away from a descriptor number that may have been reused.
void PtySession::hang_up() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Does at most one read of up to 4096 bytes and returns as soon as there is output. After a
// hang-up it sleeps for the timeout, so that the loops calling it do not spin.
void PtySession::read_available(int timeout_ms) {
  if (master_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  pollfd output{master_, POLLIN, 0};
  if (::poll(&output, 1, timeout_ms) <= 0 || (output.revents & POLLIN) == 0) return;
  char buffer[4096];
  const ssize_t got = ::read(master_, buffer, sizeof buffer);
  if (got > 0) shown_.append(buffer, static_cast<std::size_t>(got));
}

// Searches everything shown since the start, so a pattern that appeared earlier is found at once,
// even with a timeout of 0.
bool PtySession::read_until(std::string_view pattern, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (shown_.find(pattern) == std::string::npos) {
    const int left = remaining_ms(deadline);
    if (left == 0) return false;
    read_available(std::min(left, 50));
  }
  return true;
}

long PtySession::voluntary_switches() const {
  std::ifstream status("/proc/" + std::to_string(child_) + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    // Matching at the start of the line passes over "nonvoluntary_ctxt_switches:", which contains
    // the same words. -1 means no count could be read.
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Waits until the child is blocked in the given system call. A count from voluntary_switches taken
// earlier makes sure that it has gone to sleep again since then; a negative one leaves that check
// out. False means that time ran out or the child ended.
bool PtySession::wait_until_sleeping_in(long number, long switches, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string proc = "/proc/" + std::to_string(child_);
  while (remaining_ms(deadline) > 0) {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      reaped_ = true;
      exit_.ended = true;
      if (WIFEXITED(status)) exit_.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
      return false;
    }
    std::ifstream syscall(proc + "/syscall");
    std::string first;
    syscall >> first;
    char* end = nullptr;
    const long current = std::strtol(first.c_str(), &end, 10);
    // The file says "running" when the child is not blocked. strtol makes 0 of that, which is also
    // the number of read on x86-64, so the whole word must have been a number.
    const bool in_call = !first.empty() && end != nullptr && *end == '\0' && current == number;
    if (in_call && (switches < 0 || voluntary_switches() > switches)) return true;
    read_available(2);
  }
  return false;
}

PtyExit PtySession::wait_for_exit(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    int status = 0;
    // Polls with WNOHANG instead of blocking, because a child with output left to write may need
    // it read before it can end.
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      reaped_ = true;
      exit_.ended = true;
      if (WIFEXITED(status)) exit_.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
      break;
    }
    if (remaining_ms(deadline) == 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      // On a timeout the child is killed and reaped, but exit_ is left unset, so the caller can
      // tell this from an ending of its own.
      reaped_ = true;
      return exit_;
    }
    read_available(20);
  }
  // Whatever the binary wrote last is still in the terminal.
  for (std::size_t before = shown_.size() + 1; before != shown_.size();) {
    before = shown_.size();
    read_available(20);
  }
  return exit_;
}

termios PtySession::modes_now() const {
  termios modes{};
  ::tcgetattr(slave_, &modes);
  return modes;
}

// Compares field by field because the structure may hold padding and members that do not matter
// here.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// Mirrors the terminal's output processing, which puts a carriage return before each newline:
// "a\nb" becomes "a\r\nb".
std::string as_shown(std::string_view bytes) {
  std::string shown;
  for (char byte : bytes) {
    if (byte == '\n') shown += '\r';
    shown += byte;
  }
  return shown;
}

}  // namespace support
