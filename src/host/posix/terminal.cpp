#include "host/posix/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/posix/standard_streams.h"
#include "host/shared/write_all.h"
#include "rules/screen.h"

namespace host::posix {
namespace {

// Light grey on black, every position blank, cursor top-left; and the colours put back.
constexpr std::string_view kClearScreen = "\x1b[0;37;40m\x1b[2J\x1b[H";
constexpr std::string_view kDefaultColours = "\x1b[0m";

constexpr int kTerminalFlags = O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;

void set_modes(int fd, const termios& modes) {
  while (::tcsetattr(fd, TCSANOW, &modes) != 0 && errno == EINTR) {
  }
}

// The terminal a descriptor is on, whatever name opened it: /dev/tty reports the terminal it
// stands for. Nothing when the descriptor is no terminal.
std::optional<unsigned int> terminal_device(int fd) {
  unsigned int device = 0;
  if (::ioctl(fd, TIOCGDEV, &device) == 0) return device;
  struct stat info;
  if (::isatty(fd) != 1 || ::fstat(fd, &info) != 0) return std::nullopt;
  return static_cast<unsigned int>(info.st_rdev);
}

}  // namespace

// Writes every byte to a descriptor that may be non-blocking; false when the device fails.
bool Terminal::write_all(int fd, std::string_view bytes) {
  bool failed = false;
  shared::write_all(bytes, [&](std::span<const char> rest) {
    const ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put > 0) return shared::Put{static_cast<std::size_t>(put)};
    if (put < 0 && errno == EINTR) return shared::Put{};
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      return shared::Put{};
    }
    failed = true;
    return shared::Put{0, true};
  });
  return !failed;
}

Terminal::Terminal() {
  // Non-blocking: the hook reads only what is there, and the waits block in ppoll instead.
  tty_ = ::open("/dev/tty", kTerminalFlags);
  if (tty_ < 0) open_stand_in();
}

// The terminal on standard input, opened anew by its name: the flags set on it are the run's
// own, not those of the descriptor it shares with the shell, and it never becomes a
// controlling terminal.
void Terminal::open_stand_in() {
  input_is_terminal_ = ::isatty(STDIN_FILENO) == 1;
  if (!*input_is_terminal_) return;
  const char* name = ::ttyname(STDIN_FILENO);
  if (name == nullptr) return;
  const int fd = ::open(name, kTerminalFlags);
  if (fd < 0) return;
  const std::optional<unsigned int> device = terminal_device(fd);
  if (!device || device != terminal_device(STDIN_FILENO)) {
    ::close(fd);
    return;
  }
  tty_ = fd;
  stand_in_ = true;
}

bool Terminal::is_keyboard(int fd) const {
  if (!has_keyboard()) return false;
  const std::optional<unsigned int> device = terminal_device(fd);
  return device && device == terminal_device(tty_);
}

Terminal::~Terminal() {
  remove_hook();
  if (!break_checking_) set_break_checking(true);
  if (tty_ >= 0) ::close(tty_);
}

void Terminal::set_break_checking(bool on) {
  if (on == break_checking_) return;
  break_checking_ = on;
  // Switched on again, SIGINT keeps its handler until the terminal goes (see Signals).
  if (!on) signals_.catch_interrupt();
}

void Terminal::install_hook() {
  if (hooked_) return;
  hooked_ = true;
  signals_.catch_ending();
  if (tty_ < 0) return;
  // A run in the background of its terminal leaves the terminal to the foreground job. A
  // stand-in has no job control for this process: it is never in the background there.
  foreground_ = stand_in_ || ::tcgetpgrp(tty_) == ::getpgrp();
  if (!foreground_) return;
  if (::tcgetattr(tty_, &saved_modes_) == 0) {
    termios modes = saved_modes_;
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    modes.c_lflag |= ISIG | NOFLSH;
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    if (stand_in_) {
      modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
      interrupt_key_ = saved_modes_.c_cc[VINTR];
      quit_key_ = saved_modes_.c_cc[VQUIT];
      keys_signal_ = true;
    }
    modes.c_cc[VMIN] = 1;  // with O_NONBLOCK: nothing typed reads as EAGAIN, not as 0
    modes.c_cc[VTIME] = 0;
    set_modes(tty_, modes);
    modes_changed_ = true;
  }
  signals_.catch_input();
  if (::fcntl(tty_, F_SETFL, O_NONBLOCK | O_ASYNC) == 0) {
    input_signalled_ = true;
    // Enabling O_ASYNC makes the terminal's whole foreground group the owner; only this
    // process catches SIGIO, so narrow it down.
    ::fcntl(tty_, F_SETOWN, ::getpid());
  }
  Signals::note_input();  // keys typed before the run are taken by the first poll
}

void Terminal::remove_hook() {
  if (!hooked_) return;
  hooked_ = false;
  if (tty_ >= 0 && foreground_) {
    if (input_signalled_) ::fcntl(tty_, F_SETFL, O_NONBLOCK);
    if (display_coloured_) write_all(tty_, kDefaultColours);
    if (modes_changed_) set_modes(tty_, saved_modes_);
  }
  display_coloured_ = false;
  modes_changed_ = false;
  keys_signal_ = false;
  input_signalled_ = false;
}

void Terminal::take_input() {
  if (tty_ < 0 || !foreground_ || hung_up_) return;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(tty_, buffer, sizeof buffer);
    if (got > 0) {
      std::size_t count = static_cast<std::size_t>(got);
      if (keys_signal_) count = signal_for_keys(buffer, count);
      keys_.add_typed({buffer, count});
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    hung_up_ = true;  // end of data or EIO: the terminal has gone away
    return;
  }
}

std::size_t Terminal::signal_for_keys(char* bytes, std::size_t count) {
  std::size_t kept = 0;
  for (std::size_t at = 0; at < count; ++at) {
    const auto key = static_cast<cc_t>(bytes[at]);
    const int signal = key == _POSIX_VDISABLE  ? 0
                       : key == interrupt_key_ ? SIGINT
                       : key == quit_key_      ? SIGQUIT
                                               : 0;
    if (signal == 0) {
      bytes[kept++] = bytes[at];
      continue;
    }
    ::raise(signal);
  }
  return kept;
}

std::optional<KeyEvent> Terminal::next_event() {
  if (const int signal = Signals::take_interrupt()) {
    break_signal_ = signal;
    return KeyEvent{KeyEvent::Kind::interrupt, 0};
  }
  if (const int signal = Signals::take_terminate()) {
    break_signal_ = signal;
    return KeyEvent{KeyEvent::Kind::terminate, 0};
  }
  // Cleared before reading, so input arriving meanwhile is not missed.
  if (Signals::take_input()) take_input();
  if (std::optional<KeyEvent> key = keys_.next_event()) return key;
  if (hung_up_ && !hangup_reported_) {
    hangup_reported_ = true;  // a terminal that went away is a hang-up, signal or not
    break_signal_ = SIGHUP;
    return KeyEvent{KeyEvent::Kind::terminate, 0};
  }
  return std::nullopt;
}

void Terminal::wait_for_input(const sigset_t& wake_on) {
  sigset_t during;
  ::sigprocmask(SIG_BLOCK, &wake_on, &during);
  // Checked with the signals blocked: one that arrives from here on ends the ppoll below.
  const bool ready = Signals::any_pending() || keys_.has_typed() || (hung_up_ && !hangup_reported_);
  if (!ready) {
    sigset_t blocked = during;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&wake_on, signal) == 1) sigdelset(&blocked, signal);
    }
    pollfd terminal{has_keyboard() ? tty_ : -1, POLLIN, 0};
    if (::ppoll(&terminal, 1, nullptr, &blocked) > 0 && terminal.revents != 0) {
      Signals::note_input();
    }
  }
  ::sigprocmask(SIG_SETMASK, &during, nullptr);
}

void Terminal::wait_for_event() {
  sigset_t wake_on = signals_.ending_set();
  sigaddset(&wake_on, SIGINT);
  sigaddset(&wake_on, SIGIO);
  wait_for_input(wake_on);
}

std::optional<char> Terminal::await_byte(bool keep_pause_keys) {
  sigset_t wake_on = signals_.ending_set();
  sigaddset(&wake_on, SIGINT);
  sigaddset(&wake_on, SIGIO);
  for (;;) {
    if (Signals::break_pending()) return std::nullopt;
    if (Signals::take_input()) take_input();
    if (std::optional<char> byte = keys_.take_typed(keep_pause_keys)) return byte;
    if (!has_keyboard()) return std::nullopt;
    wait_for_input(wake_on);
  }
}

void Terminal::clear_display() {
  if (tty_ < 0 || !foreground_) return;
  // The colours stay for the run's own output and are put back when the hook goes.
  display_coloured_ = write_all(tty_, kClearScreen) || display_coloured_;
}

void Terminal::discard_type_ahead() {
  keys_.discard();
  Signals::forget_input();
  if (has_keyboard()) ::tcflush(tty_, TCIFLUSH);
}

std::optional<char> Terminal::read_key() {
  if (std::optional<char> key = keys_.take_given_back()) return key;
  if (!has_keyboard()) return std::nullopt;
  termios before;
  if (::tcgetattr(tty_, &before) != 0) return std::nullopt;
  termios key_modes = before;
  key_modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  key_modes.c_cc[VMIN] = 1;
  key_modes.c_cc[VTIME] = 0;
  set_modes(tty_, key_modes);
  const bool keys_signal = keys_signal_;
  keys_signal_ = false;  // any key answers, the stand-in's signal keys too
  std::optional<char> key = await_byte(false);
  keys_signal_ = keys_signal;
  set_modes(tty_, before);
  return key;
}

Handle Terminal::duplicate() {
  return ::fcntl(tty_, F_DUPFD_CLOEXEC, 3);
}

std::optional<char> Terminal::next_key() {
  if (std::optional<char> key = keys_.take_given_back()) return key;
  return await_byte(true);
}

bool Terminal::break_waiting() const {
  return Signals::break_pending() || (hung_up_ && !hangup_reported_);
}

int Terminal::screen_columns() {
  winsize size{};
  if (tty_ < 0 || ::ioctl(tty_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
    return rules::kWideScreen;
  return rules::screen_width(size.ws_col);
}

}  // namespace host::posix
