/*
 * Carries out file operations with system calls on plain descriptors, and passes read, write and
 * close to the terminal or port part when that part owns the handle. Opening resolves the name
 * through drives_ and records whether the descriptor is a character device, which device_info
 * later answers from. Closing puts saved terminal modes back and clears that record before the
 * descriptor goes. Failed system calls come back as Fault values, and a failed open carries the
 * handle -1.
 */
#include "runtime/host_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "runtime/host_posix_errors.h"

namespace host {
namespace {

// The DOS version this host answers: it offers every operation the system asks for.
constexpr Version kPosixVersion{5, 0};

bool is_character_mode(mode_t mode) {
  return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// A descriptor that fstat cannot examine counts as no character device.
bool is_character_device(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && is_character_mode(info.st_mode);
}

Fault missing(posix::Located::Status status) {
  switch (status) {
    case posix::Located::Status::missing_file:
      return Fault::dos(DosError::file_not_found);
    case posix::Located::Status::missing_directory:
      return Fault::dos(DosError::path_not_found);
    case posix::Located::Status::no_drive:
      return Fault::critical_error(Critical::unknown_unit, false);
    case posix::Located::Status::found:
      break;
  }
  return {};
}

}  // namespace

PosixHost::PosixHost() = default;
PosixHost::~PosixHost() = default;

void PosixHost::end_process(Ending ending) {
  if (ending.signal != 0) {
    ::signal(ending.signal, SIG_DFL);
    // A blocked signal would only stay pending after raise, so it is unblocked once its default
    // action is back. _exit is reached when there is no signal or its default action does not end
    // the process.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ending.signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(ending.signal);
  }
  ::_exit(ending.status);
}

Version PosixHost::version() {
  return kPosixVersion;
}

Result<Handle> PosixHost::open(std::string_view full_path, Access access) {
  posix::Located located = drives_.locate(full_path);
  if (located.status != posix::Located::Status::found) return {-1, missing(located.status)};
  const int flags = (access == Access::read_only ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY;
  // O_NONBLOCK keeps the open itself from waiting on a FIFO or a line without carrier; it
  // means nothing to a regular file, so only other kinds need it taken off again.
  const int fd = ::open(located.path.c_str(), flags | O_NONBLOCK);
  if (fd < 0) return {-1, posix::fault_from_errno(errno)};
  struct stat info;
  // Mode 0 is neither a directory nor a regular file, so the handle stays usable and is recorded
  // as no character device.
  if (::fstat(fd, &info) != 0) info.st_mode = 0;
  // POSIX lets a directory be opened for reading, so it has to be refused here.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return {-1, Fault::dos(DosError::access_denied)};
  }
  if (!S_ISREG(info.st_mode)) ::fcntl(fd, F_SETFL, 0);  // O_NONBLOCK off
  character_handles_.set(fd, is_character_mode(info.st_mode));
  return {fd, {}};
}

Result<Handle> PosixHost::create(std::string_view full_path) {
  posix::Located located = drives_.locate(full_path);
  // A missing file is no failure here, since O_CREAT makes it; only a missing directory or drive
  // stops the call.
  if (located.status == posix::Located::Status::missing_directory ||
      located.status == posix::Located::Status::no_drive) {
    return {-1, missing(located.status)};
  }
  const int fd = ::open(located.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {-1, posix::fault_from_errno(errno)};
  return {fd, {}};
}

Result<std::size_t> PosixHost::read(Handle h, std::span<char> buffer) {
  if (terminal_.owns(h)) return terminal_.read(h, buffer);
  if (ports_.owns(h)) return ports_.read(h, buffer);
  for (;;) {
    const ssize_t got = ::read(h, buffer.data(), buffer.size());
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno == EINTR) continue;
    return {0, posix::fault_from_errno(errno, is_character_device(h))};
  }
}

Result<std::size_t> PosixHost::write(Handle h, std::span<const char> bytes) {
  if (terminal_.owns(h)) return terminal_.write(h, bytes);
  if (ports_.owns(h)) return ports_.write(h, bytes);
  // An empty write leaves a fresh replacement marked; the first write with bytes clears the mark,
  // so later empty writes do cut the file.
  if (h == empty_replacement_) {
    if (bytes.empty()) return {0, {}};
    empty_replacement_ = -1;
  }
  // An empty write cuts the file at its current position: at 100 in a 300-byte file, 100 bytes
  // remain. Where lseek fails, as on a pipe, nothing is cut.
  if (bytes.empty()) {
    const off_t here = ::lseek(h, 0, SEEK_CUR);
    if (here >= 0 && ::ftruncate(h, here) != 0 && errno != EINVAL) {
      return {0, posix::fault_from_errno(errno, false)};
    }
    return {0, {}};
  }
  std::size_t stored = 0;
  while (stored < bytes.size()) {
    const ssize_t put = ::write(h, bytes.data() + stored, bytes.size() - stored);
    if (put > 0) {
      stored += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // A full medium is reported as a short count without a fault: if 200 of 512 bytes fit, the
    // result is 200, so callers must compare the counts.
    if (put == 0 || posix::is_full_medium(errno)) break;
    return {stored, posix::fault_from_errno(errno, is_character_device(h))};
  }
  return {stored, {}};
}

Fault PosixHost::close(Handle h) {
  if (terminal_.owns(h)) return terminal_.close(h);
  if (ports_.owns(h)) return ports_.close(h);
  // The modes can only be set while the descriptor is open, and the record must go because the
  // system reuses descriptor numbers.
  restore_modes(h);
  character_handles_.forget(h);
  // Linux has released the descriptor even when close reports EINTR; a second close could hit a
  // reused number.
  if (::close(h) != 0 && errno != EINTR) return posix::fault_from_errno(errno);
  return {};
}

DeviceInfo PosixHost::device_info(Handle h) {
  DeviceInfo info;
  if (h == kStdIn || h == kStdOut) {
    // Only a terminal counts as the console.
    const bool terminal = ::isatty(h) == 1;
    info.character_device = terminal;
    info.console_input = terminal && h == kStdIn;
    info.console_output = terminal && h == kStdOut;
    return info;
  }
  // Only handles that open recorded are known; the others are examined with fstat on each call.
  const std::optional<bool> known = character_handles_.get(h);
  info.character_device = known ? *known : is_character_device(h);
  return info;
}

Fault PosixHost::set_raw(Handle h) {
  // Only a terminal has a cooked mode to leave; every other device passes bytes unchanged.
  if (::isatty(h) != 1) return {};
  termios modes;
  if (::tcgetattr(h, &modes) != 0) return posix::fault_from_errno(errno, true);
  const termios saved = modes;
  ::cfmakeraw(&modes);
  if (::tcsetattr(h, TCSANOW, &modes) != 0) return posix::fault_from_errno(errno, true);
  // Recorded only once raw mode is set, so a failed switch leaves nothing to put back.
  raw_terminals_.push_back({h, saved});
  return {};
}

// The terminal's modes go back as they were before set_raw when its handle is closed.
void PosixHost::restore_modes(Handle h) {
  for (auto it = raw_terminals_.begin(); it != raw_terminals_.end(); ++it) {
    if (it->handle != h) continue;
    ::tcsetattr(h, TCSANOW, &it->saved);
    raw_terminals_.erase(it);
    return;
  }
}

void PosixHost::write_console_byte(char byte) {
  // Only an interrupted write is repeated; after another failure the byte is dropped silently.
  while (::write(STDOUT_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace host
