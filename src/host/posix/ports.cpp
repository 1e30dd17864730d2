#include "host/posix/ports.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "host/posix/errors.h"
#include "host/shared/line_wait.h"
#include "host/shared/write_all.h"
#include "rules/serial_speeds.h"

namespace host::posix {
namespace {

constexpr long kLineCheckStepMs = 10;

Fault unavailable() {
  return Fault::critical_error(Critical::unknown_unit, true);
}

// The device path of a port: its environment variable, else the default device.
std::string port_path(const char* variable_prefix, int port, const std::string& fallback,
                      bool* from_environment) {
  const std::string variable = variable_prefix + std::to_string(port);
  const char* mapped = std::getenv(variable.c_str());
  *from_environment = mapped != nullptr && *mapped != '\0';
  return *from_environment ? std::string(mapped) : fallback;
}

// The termios code of each speed of kSerialSpeeds, in the same order.
constexpr speed_t kSpeedCodes[] = {B50,   B75,    B110,   B134,   B150,   B200,
                                   B300,  B600,   B1200,  B1800,  B2400,  B4800,
                                   B9600, B19200, B38400, B57600, B115200};
static_assert(std::size(kSpeedCodes) == rules::kSerialSpeeds.size());

bool speed_code(long speed, speed_t* code) {
  for (std::size_t i = 0; i < rules::kSerialSpeeds.size(); ++i) {
    if (rules::kSerialSpeeds[i] == speed) {
      *code = kSpeedCodes[i];
      return true;
    }
  }
  return false;
}

tcflag_t data_bits_flag(int bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t parity_flags(char parity) {
  switch (parity) {
    case 'E':
      return PARENB;
    case 'O':
      return PARENB | PARODD;
    case 'M':
      return PARENB | PARODD | CMSPAR;
    case 'S':
      return PARENB | CMSPAR;
    default:
      return 0;
  }
}

bool apply_line_settings(int fd, const SerialSetup& setup) {
  termios modes;
  speed_t speed;
  if (::tcgetattr(fd, &modes) != 0 || !speed_code(setup.speed, &speed)) return false;
  ::cfmakeraw(&modes);
  modes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  modes.c_cflag |= data_bits_flag(setup.data_bits) | parity_flags(setup.parity) | CREAD | CLOCAL;
  if (setup.stop_bits_x2 > 2) modes.c_cflag |= CSTOPB;  // 1.5 with 5 data bits, else 2
  if (setup.parity_check) modes.c_iflag |= INPCK;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  ::cfsetispeed(&modes, speed);
  ::cfsetospeed(&modes, speed);
  // A pseudo-terminal keeps its own data bits and parity, which the C library reports as an
  // invalid setting; the line counts as set up when its speed and raw mode took effect.
  if (::tcsetattr(fd, TCSANOW, &modes) != 0 && errno != EINVAL) return false;
  termios now;
  return ::tcgetattr(fd, &now) == 0 && ::cfgetospeed(&now) == speed && (now.c_lflag & ICANON) == 0;
}

// Whether the modem line is on; a device that cannot tell counts it as on.
bool line_on(int fd, int line) {
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) != 0) return true;
  return (lines & line) != 0;
}

bool wait_for_line(int fd, shared::ModemLine line, long wait_ms) {
  const int bit = line == shared::ModemLine::cts   ? TIOCM_CTS
                  : line == shared::ModemLine::dsr ? TIOCM_DSR
                                                   : TIOCM_CD;
  return shared::wait_for_line_on(
      wait_ms, [&] { return line_on(fd, bit); }, [] { ::usleep(kLineCheckStepMs * 1000); });
}

// DTR on, and RTS on unless it is suppressed; a device without these lines ignores it.
void raise_control_lines(int fd, bool rts_suppressed) {
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &dtr);
  ::ioctl(fd, rts_suppressed ? TIOCMBIC : TIOCMBIS, &rts);
}

long overrun_count(int fd) {
  serial_icounter_struct counts{};
  if (::ioctl(fd, TIOCGICOUNT, &counts) != 0) return 0;
  return static_cast<long>(counts.overrun) + counts.buf_overrun;
}

// Waits for the handle to be ready; false when the wait ran out.
bool wait_ready(int fd, short events, long wait_ms) {
  pollfd ready{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int timeout = -1;
    if (wait_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int got = ::poll(&ready, 1, timeout);
    if (got > 0) return true;
    if (got == 0) return false;
    if (errno != EINTR) return true;  // the read or write itself reports the error
  }
}

}  // namespace

std::string Ports::printer_path(int port) {
  bool mapped = false;
  return port_path("KOSLAN_LPT", port, "/dev/lp" + std::to_string(port - 1), &mapped);
}

std::string Ports::serial_path(int port) {
  bool mapped = false;
  return port_path("KOSLAN_COM", port, "/dev/ttyS" + std::to_string(port - 1), &mapped);
}

Result<Handle> Ports::open_printer(int port) {
  bool mapped = false;
  const std::string path =
      port_path("KOSLAN_LPT", port, "/dev/lp" + std::to_string(port - 1), &mapped);
  Port* slot = ports_.free_slot();
  if (slot == nullptr) return {-1, unavailable()};
  // Only a mapped path may be created: a missing /dev/lp0 is a printer that is not there.
  const int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | (mapped ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return {-1, unavailable()};
  *slot = Port{fd, false, {}, 0};
  return {fd, {}};
}

Result<Handle> Ports::open_serial(int port, const SerialSetup& setup) {
  bool mapped = false;
  const std::string path =
      port_path("KOSLAN_COM", port, "/dev/ttyS" + std::to_string(port - 1), &mapped);
  Port* slot = ports_.free_slot();
  if (slot == nullptr) return {-1, unavailable()};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {-1, unavailable()};
  if (!apply_line_settings(fd, setup)) {
    ::close(fd);
    return {-1, unavailable()};
  }
  raise_control_lines(fd, setup.rts_suppressed);
  auto wait_for = [&](shared::ModemLine line, long wait_ms) {
    return wait_for_line(fd, line, wait_ms);
  };
  if (!shared::lines_ready_to_open(setup, wait_for)) {
    ::close(fd);
    return {-1, Fault::of_kind(Fault::Kind::timeout)};
  }
  *slot = Port{fd, true, setup, overrun_count(fd)};
  return {fd, {}};
}

// A serial read waits for its first byte without a limit. A signal cuts the wait short, so
// that the caller can run its step poll and ask again; a line that hangs up is a device I/O
// error, as a port has no end of data.
Result<std::size_t> Ports::read(Handle h, std::span<char> buffer) {
  Port* port = ports_.slot_of(h);
  if (port == nullptr) return {0, Fault::dos(DosError::invalid_handle)};
  for (;;) {
    pollfd ready{h, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) return {0, Fault::of_kind(Fault::Kind::cut_short)};
      return {0, fault_from_errno(errno, true)};
    }
    const ssize_t got = ::read(h, buffer.data(), buffer.size());
    if (got < 0 && errno == EAGAIN) continue;
    if (got < 0 && errno == EINTR) return {0, Fault::of_kind(Fault::Kind::cut_short)};
    if (got < 0) return {0, fault_from_errno(errno, true)};
    if (got == 0) return {0, Fault::critical_error(Critical::general_failure, true)};
    if (port->serial && overrun_count(h) > port->overruns) {
      return {0, Fault::of_kind(Fault::Kind::overflow)};
    }
    return {static_cast<std::size_t>(got), {}};
  }
}

Result<std::size_t> Ports::write(Handle h, std::span<const char> bytes) {
  Port* port = ports_.slot_of(h);
  if (port == nullptr) return {0, Fault::dos(DosError::invalid_handle)};
  if (port->serial) {
    auto wait_for = [&](shared::ModemLine line, long wait_ms) {
      return wait_for_line(h, line, wait_ms);
    };
    if (!shared::lines_ready_to_send(port->setup, wait_for)) {
      return {0, Fault::of_kind(Fault::Kind::timeout)};
    }
  }
  Fault fault;
  const std::size_t stored = shared::write_all(bytes, [&](std::span<const char> rest) {
    if (port->serial && !wait_ready(h, POLLOUT, port->setup.cts_timeout_ms)) {
      fault = Fault::of_kind(Fault::Kind::timeout);
      return shared::Put{0, true};
    }
    const ssize_t put = ::write(h, rest.data(), rest.size());
    if (put > 0) return shared::Put{static_cast<std::size_t>(put)};
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) return shared::Put{};
    if (put < 0) fault = fault_from_errno(errno, true);
    return shared::Put{0, true};
  });
  return {stored, fault};
}

Fault Ports::close(Handle h) {
  Port* port = ports_.slot_of(h);
  if (port == nullptr) return Fault::dos(DosError::invalid_handle);
  *port = Port{};
  if (::close(h) != 0 && errno != EINTR) return fault_from_errno(errno, true);
  return {};
}

}  // namespace host::posix
