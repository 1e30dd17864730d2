#include "runtime/host_posix_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace host::posix {
namespace {

volatile sig_atomic_t g_interrupt = 0;  // the signal number of a pending SIGINT
volatile sig_atomic_t g_terminate = 0;  // the signal number of a pending SIGTERM or SIGHUP

extern "C" void on_interrupt(int signal) {
  g_interrupt = signal;
}
extern "C" void on_terminate(int signal) {
  g_terminate = signal;
}

}  // namespace

Terminal::Terminal() {
  tty_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Terminal::~Terminal() {
  if (tty_ >= 0) ::close(tty_);
}

void Terminal::set_break_checking(bool on) {
  break_checking_ = on;
  struct sigaction action {};
  action.sa_handler = on ? SIG_DFL : on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

void Terminal::install_hook() {
  hooked_ = true;
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

void Terminal::remove_hook() {
  if (!hooked_) return;
  hooked_ = false;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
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
  return std::nullopt;
}

void Terminal::wait_for_event() {
  ::pause();
}

void Terminal::clear_display() {
  if (tty_ < 0) return;
  constexpr std::string_view kClear = "\x1b[0;37;40m\x1b[2J\x1b[H";
  [[maybe_unused]] ssize_t written = ::write(tty_, kClear.data(), kClear.size());
}

void Terminal::discard_type_ahead() {
  type_ahead_.clear();
  if (tty_ >= 0) ::tcflush(tty_, TCIFLUSH);
}

std::optional<char> Terminal::read_key() {
  if (!type_ahead_.empty()) {
    const char key = type_ahead_.front();
    type_ahead_.erase(0, 1);
    return key;
  }
  if (tty_ < 0) return std::nullopt;
  termios saved;
  if (::tcgetattr(tty_, &saved) != 0) return std::nullopt;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(tty_, TCSANOW, &raw);
  char key = 0;
  const ssize_t got = ::read(tty_, &key, 1);
  ::tcsetattr(tty_, TCSANOW, &saved);
  if (got != 1) return std::nullopt;
  return key;
}

Result<Handle> Terminal::open_keyboard() {
  if (tty_ < 0) return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  keyboard_ = ::fcntl(tty_, F_DUPFD_CLOEXEC, 3);
  return {keyboard_, {}};
}

Result<Handle> Terminal::open_screen() {
  if (tty_ < 0) return {-1, Fault::critical_error(Critical::unknown_unit, true)};
  screen_ = ::fcntl(tty_, F_DUPFD_CLOEXEC, 3);
  return {screen_, {}};
}

int Terminal::screen_columns() {
  return 80;
}

Result<std::size_t> Terminal::read(Handle, std::span<char> buffer) {
  if (buffer.empty()) return {0, {}};
  std::optional<char> key = read_key();
  if (!key) return {0, Fault::critical_error(Critical::not_ready, true)};
  buffer[0] = *key;
  return {1, {}};
}

Result<std::size_t> Terminal::write(Handle h, std::span<const char> bytes) {
  const ssize_t put = ::write(h, bytes.data(), bytes.size());
  if (put < 0) return {0, Fault::critical_error(Critical::write_fault, true)};
  return {static_cast<std::size_t>(put), {}};
}

Fault Terminal::close(Handle h) {
  if (h == keyboard_) keyboard_ = -1;
  if (h == screen_) screen_ = -1;
  ::close(h);
  return {};
}

}  // namespace host::posix
