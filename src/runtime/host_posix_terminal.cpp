#include "runtime/host_posix_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace host::posix {
namespace {

// What the signal handlers leave for the step poll; nothing else is touched in a handler.
volatile sig_atomic_t g_interrupt = 0;  // the signal number of a pending SIGINT
volatile sig_atomic_t g_terminate = 0;  // the signal number of a pending ending signal
volatile sig_atomic_t g_input = 0;      // the terminal may hold input (SIGIO)

extern "C" void on_interrupt(int signal) {
  g_interrupt = signal;
}
extern "C" void on_terminate(int signal) {
  g_terminate = signal;
}
extern "C" void on_input(int) {
  g_input = 1;
}

constexpr char kPauseKey = 0x13;  // Ctrl+S
constexpr int kNarrowScreen = 40;
constexpr int kWideScreen = 80;
// Light grey on black, every position blank, cursor top-left; and the colours put back.
constexpr std::string_view kClearScreen = "\x1b[0;37;40m\x1b[2J\x1b[H";
constexpr std::string_view kDefaultColours = "\x1b[0m";

// Installs `handler` for `signal`, saving what was there. A signal the process was started
// ignoring stays ignored; returns whether the handler is in place.
bool catch_signal(int signal, void (*handler)(int), struct sigaction& saved, bool keep_ignored) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal, &action, &saved) != 0) return false;
  if (keep_ignored && saved.sa_handler == SIG_IGN) {
    ::sigaction(signal, &saved, nullptr);
    return false;
  }
  return true;
}

void set_modes(int fd, const termios& modes) {
  while (::tcsetattr(fd, TCSANOW, &modes) != 0 && errno == EINTR) {
  }
}

// Writes every byte to a descriptor that may be non-blocking; false when the device fails.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Terminal::Terminal()
    : ending_signals_{{{SIGTERM, {}, false},
                       {SIGHUP, {}, false},
                       {SIGQUIT, {}, false},
                       {SIGUSR1, {}, false},
                       {SIGUSR2, {}, false},
                       {SIGALRM, {}, false},
                       {SIGVTALRM, {}, false},
                       {SIGPROF, {}, false},
                       {SIGXCPU, {}, false}}},
      ignored_signals_{{{SIGPIPE, {}, false}, {SIGXFSZ, {}, false}}} {
  // Non-blocking: the hook reads only what is there, and the waits block in ppoll instead.
  tty_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

Terminal::~Terminal() {
  remove_hook();
  if (!break_checking_) set_break_checking(true);
  if (tty_ >= 0) ::close(tty_);
}

void Terminal::set_break_checking(bool on) {
  if (on == break_checking_) return;
  break_checking_ = on;
  if (!on) {
    g_interrupt = 0;
    interrupt_caught_ = catch_signal(SIGINT, on_interrupt, saved_interrupt_, true);
  } else if (interrupt_caught_) {
    interrupt_caught_ = false;
    ::sigaction(SIGINT, &saved_interrupt_, nullptr);
  }
}

sigset_t Terminal::ending_signal_set() const {
  sigset_t set;
  sigemptyset(&set);
  for (const EndingSignal& ending : ending_signals_) sigaddset(&set, ending.signal);
  return set;
}

void Terminal::restore_signal(int signal, const struct sigaction& saved) {
  ::sigaction(signal, &saved, nullptr);
}

void Terminal::install_hook() {
  if (hooked_) return;
  hooked_ = true;
  for (EndingSignal& ending : ending_signals_) {
    ending.caught = catch_signal(ending.signal, on_terminate, ending.saved, true);
  }
  // A report written to a pipe nobody reads, or a write past the file-size limit, fails as a
  // write instead of ending the process before the run has put everything back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (IgnoredSignal& ignored : ignored_signals_) {
    ignored.ignored = ::sigaction(ignored.signal, &ignore, &ignored.saved) == 0;
  }
  if (tty_ < 0) return;
  // A run in the background of its terminal leaves the terminal to the foreground job.
  foreground_ = ::tcgetpgrp(tty_) == ::getpgrp();
  if (!foreground_) return;
  if (::tcgetattr(tty_, &saved_modes_) == 0) {
    termios modes = saved_modes_;
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    modes.c_lflag |= ISIG | NOFLSH;
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
    modes.c_cc[VMIN] = 1;  // with O_NONBLOCK: nothing typed reads as EAGAIN, not as 0
    modes.c_cc[VTIME] = 0;
    set_modes(tty_, modes);
    modes_changed_ = true;
  }
  catch_signal(SIGIO, on_input, saved_io_, false);
  if (::fcntl(tty_, F_SETFL, O_NONBLOCK | O_ASYNC) == 0) {
    input_signalled_ = true;
    // Enabling O_ASYNC makes the terminal's whole foreground group the owner; only this
    // process catches SIGIO, so narrow it down.
    ::fcntl(tty_, F_SETOWN, ::getpid());
  }
  g_input = 1;  // keys typed before the run are taken by the first poll
}

void Terminal::remove_hook() {
  if (!hooked_) return;
  hooked_ = false;
  if (tty_ >= 0 && foreground_) {
    if (input_signalled_) ::fcntl(tty_, F_SETFL, O_NONBLOCK);
    restore_signal(SIGIO, saved_io_);
    if (display_coloured_) write_all(tty_, kDefaultColours);
    if (modes_changed_) set_modes(tty_, saved_modes_);
  }
  display_coloured_ = false;
  modes_changed_ = false;
  input_signalled_ = false;
  for (EndingSignal& ending : ending_signals_) {
    if (ending.caught) restore_signal(ending.signal, ending.saved);
    ending.caught = false;
  }
  for (IgnoredSignal& ignored : ignored_signals_) {
    if (ignored.ignored) restore_signal(ignored.signal, ignored.saved);
    ignored.ignored = false;
  }
}

void Terminal::take_input() {
  if (tty_ < 0 || !foreground_ || hung_up_) return;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(tty_, buffer, sizeof buffer);
    if (got > 0) {
      input_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    hung_up_ = true;  // end of data or EIO: the terminal has gone away
    return;
  }
}

std::optional<KeyEvent> Terminal::next_event() {
  if (g_interrupt != 0) {
    const int signal = g_interrupt;
    g_interrupt = 0;
    return KeyEvent{KeyEvent::Kind::interrupt, 0, signal};
  }
  if (g_terminate != 0) {
    const int signal = g_terminate;
    g_terminate = 0;
    return KeyEvent{KeyEvent::Kind::terminate, 0, signal};
  }
  if (g_input != 0) {
    g_input = 0;  // cleared before reading, so input arriving meanwhile is not missed
    take_input();
  }
  if (!input_.empty()) {
    const char byte = input_.front();
    input_.erase(0, 1);
    if (byte == kPauseKey) return KeyEvent{KeyEvent::Kind::pause, byte, 0};
    return KeyEvent{KeyEvent::Kind::key, byte, 0};
  }
  if (hung_up_ && !hangup_reported_) {
    hangup_reported_ = true;  // a terminal that went away is a hang-up, signal or not
    return KeyEvent{KeyEvent::Kind::terminate, 0, SIGHUP};
  }
  return std::nullopt;
}

void Terminal::wait_for_input(const sigset_t& wake_on) {
  sigset_t during;
  ::sigprocmask(SIG_BLOCK, &wake_on, &during);
  // Checked with the signals blocked: one that arrives from here on ends the ppoll below.
  const bool ready = g_interrupt != 0 || g_terminate != 0 || g_input != 0 || !input_.empty() ||
                     (hung_up_ && !hangup_reported_);
  if (!ready) {
    sigset_t blocked = during;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&wake_on, signal) == 1) sigdelset(&blocked, signal);
    }
    pollfd terminal{has_keyboard() ? tty_ : -1, POLLIN, 0};
    if (::ppoll(&terminal, 1, nullptr, &blocked) > 0 && terminal.revents != 0) g_input = 1;
  }
  ::sigprocmask(SIG_SETMASK, &during, nullptr);
}

void Terminal::wait_for_event() {
  sigset_t wake_on = ending_signal_set();
  sigaddset(&wake_on, SIGINT);
  sigaddset(&wake_on, SIGIO);
  wait_for_input(wake_on);
}

std::optional<char> Terminal::await_byte(bool keep_pause_keys) {
  sigset_t wake_on = ending_signal_set();
  sigaddset(&wake_on, SIGIO);
  for (;;) {
    if (g_terminate != 0) return std::nullopt;
    if (g_input != 0) {
      g_input = 0;
      take_input();
    }
    const std::size_t at = keep_pause_keys ? input_.find_first_not_of(kPauseKey) : 0;
    if (at < input_.size()) {
      const char byte = input_[at];
      input_.erase(at, 1);
      return byte;
    }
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
  type_ahead_.clear();
  input_.clear();
  g_input = 0;
  if (has_keyboard()) ::tcflush(tty_, TCIFLUSH);
}

std::optional<char> Terminal::read_key() {
  if (!type_ahead_.empty()) {
    const char key = type_ahead_.front();
    type_ahead_.erase(0, 1);
    return key;
  }
  if (!has_keyboard()) return std::nullopt;
  termios before;
  if (::tcgetattr(tty_, &before) != 0) return std::nullopt;
  termios key_modes = before;
  key_modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  key_modes.c_cc[VMIN] = 1;
  key_modes.c_cc[VTIME] = 0;
  set_modes(tty_, key_modes);
  std::optional<char> key = await_byte(false);
  set_modes(tty_, before);
  return key;
}

Result<Handle> Terminal::open_keyboard() {
  if (!has_keyboard()) return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  keyboard_ = ::fcntl(tty_, F_DUPFD_CLOEXEC, 3);
  return {keyboard_, {}};
}

Result<Handle> Terminal::open_screen() {
  if (!has_keyboard()) return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  screen_ = ::fcntl(tty_, F_DUPFD_CLOEXEC, 3);
  return {screen_, {}};
}

int Terminal::screen_columns() {
  winsize size{};
  if (tty_ < 0 || ::ioctl(tty_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kWideScreen;
  return size.ws_col < kWideScreen ? kNarrowScreen : kWideScreen;
}

// The keyboard device: keys the hook left first, then keys typed, without echo; Ctrl+S stays
// a pause request for the hook.
Result<std::size_t> Terminal::read(Handle, std::span<char> buffer) {
  if (buffer.empty()) return {0, {}};
  std::optional<char> key;
  if (!type_ahead_.empty()) {
    key = type_ahead_.front();
    type_ahead_.erase(0, 1);
  } else {
    key = await_byte(true);
  }
  if (!key) return {0, Fault::critical_error(Critical::not_ready, true)};
  buffer[0] = *key;
  return {1, {}};
}

// The screen device ends its lines with CR alone; on the terminal that CR starts a new line.
Result<std::size_t> Terminal::write(Handle h, std::span<const char> bytes) {
  std::string shown;
  for (char byte : bytes) {
    shown += byte;
    if (byte == '\r') shown += '\n';
  }
  if (!write_all(h, shown)) return {0, Fault::critical_error(Critical::write_fault, true)};
  return {bytes.size(), {}};
}

Fault Terminal::close(Handle h) {
  if (h == keyboard_) keyboard_ = -1;
  if (h == screen_) screen_ = -1;
  ::close(h);
  return {};
}

}  // namespace host::posix
