#include "host/posix/posix_host.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <utility>

#include "host/posix/errors.h"
#include "host/posix/locks.h"
#include "host/posix/posix_host_class.h"
#include "host/posix/retry.h"
#include "host/posix/signals.h"
#include "host/posix/standard_streams.h"
#include "host/shared/write_all.h"

namespace host::posix {
namespace {

constexpr int kBreakWithoutSignal = 255;

bool in_background_of(int terminal) {
  const pid_t foreground = ::tcgetpgrp(terminal);
  return foreground >= 0 && foreground != ::getpgrp();
}

shared::FileMarks marks_in(const struct stat& info) {
  const auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return shared::FileMarks{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                           nanoseconds(info.st_ctim)};
}

std::optional<shared::FileMarks> marks_of(int fd) {
  struct stat info {};
  if (again([&] { return ::fstat(fd, &info); }) != 0) return std::nullopt;
  return marks_in(info);
}

// The marks the opening's look at a file saw; nothing where it saw none (all zero: no file
// changed since 1970 has a time of change of status at its start).
std::optional<shared::FileMarks> marks_seen(const struct stat& found) {
  const shared::FileMarks marks = marks_in(found);
  if (marks == shared::FileMarks{}) return std::nullopt;
  return marks;
}

// Takes the shared lock on `fd` at once; also true where the file system keeps no such locks,
// which no wait would change.
bool locked_at_once(int fd) {
  return ::flock(fd, LOCK_SH | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR);
}

// Whether the size of the regular file on `fd` is the length of its data. The kernel's sysfs and
// configfs report one page for every file, whatever it holds.
constexpr decltype(statfs::f_type) kConfigfsMagic = 0x62656570;  // not in every linux/magic.h

bool size_is_its_data(int fd) {
  struct statfs system {};
  if (again([&] { return ::fstatfs(fd, &system); }) != 0) return true;
  return system.f_type != SYSFS_MAGIC && system.f_type != kConfigfsMagic;
}

// Where the file on `fd` is read now and what it shows of changes.
std::optional<std::pair<std::uint64_t, shared::FileMarks>> read_end_of(int fd) {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  const std::optional<shared::FileMarks> marks = marks_of(fd);
  if (position < 0 || !marks) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(position), *marks};
}

bool is_character_device(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 &&
         (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

// A FIFO or device is read without waiting, after a wait in which a break request can come:
// a FIFO that no writer has opened yet shows no input, one whose writer has gone shows its end.
Result<std::size_t> read_waiting(Handle h, std::span<char> buffer) {
  for (;;) {
    if (Signals::wait_for(h, POLLIN, -1) == WaitEnd::cut_short)
      return {0, Fault::of_kind(Fault::Kind::cut_short)};
    const ssize_t got = ::read(h, buffer.data(), buffer.size());
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {0, fault_from_errno(errno, true)};
  }
}

}  // namespace

PosixHost::PosixHost() = default;
PosixHost::~PosixHost() = default;

std::string PosixHost::system_words() {
  return recorded_error_words();
}

// A break ends the process by the signal behind it, with that signal's default action, as if
// the run had not caught it; a break with no signal behind it ends with 255.
void PosixHost::end_process(Ending ending) {
  if (!ending.break_request) ::_exit(ending.status);
  const int signal = terminal_.break_signal();
  if (signal == 0) ::_exit(kBreakWithoutSignal);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

Result<std::size_t> PosixHost::read_handle(Handle h, std::span<char> buffer) {
  if (console_devices_.owns(h) || console_devices_.is_keyboard_file(h)) {
    return console_devices_.read(h, buffer);
  }
  if (ports_.owns(h)) return ports_.read(h, buffer);
  const std::optional<bool> character = character_handles_.get(h);
  if (character ? *character : is_character_device(h)) return read_waiting(h, buffer);
  const ssize_t got = again([&] { return ::read(h, buffer.data(), buffer.size()); });
  if (got == 0 && !buffer.empty()) {
    const Fault fault = file_ends_.at_end(h, [h] { return read_end_of(h); });
    // The file system is asked only when the end would be a fault: it never changes under an
    // open descriptor.
    return {0, fault && !size_is_its_data(h) ? Fault{} : fault};
  }
  if (got >= 0) return {static_cast<std::size_t>(got), {}};
  return {0, fault_from_errno(errno, is_character_device(h))};
}

// The look at the file came before the lock: a device or pipe is never locked, nor a file the
// rule refuses. Where the lock is had at once, no run was rewriting the file when it was taken,
// and what the look saw stands (a change since shows in the marks, which only keeps the read
// from being judged short); after a wait, the marks are taken again, as the run that held the
// lock has just changed the file.
bool PosixHost::begin_reading(int fd, const struct stat& found) {
  const bool at_once = locked_at_once(fd);
  if (!at_once && !hold_for_reading(fd)) return false;
  const std::optional<shared::FileMarks> seen = at_once ? marks_seen(found) : std::nullopt;
  const std::optional<shared::FileMarks> marks = seen ? seen : marks_of(fd);
  if (marks) file_ends_.opened(fd, *marks);
  return true;
}

Result<std::size_t> PosixHost::write_handle(Handle h, std::span<const char> bytes) {
  if (character_handles_.get(h) != std::optional<bool>(false)) terminal_.before_stream_write();
  if (console_devices_.owns(h)) return console_devices_.write(h, bytes);
  if (ports_.owns(h)) return ports_.write(h, bytes);
  if (in_place_.owns(h)) return in_place_.write(h, bytes);
  if (bytes.empty()) {
    const off_t here = ::lseek(h, 0, SEEK_CUR);
    if (here >= 0 && ::ftruncate(h, here) != 0 && errno != EINVAL) {
      return {0, fault_from_errno(errno, false)};
    }
    return {0, {}};
  }
  Fault fault;
  bool full = false;
  const std::size_t stored = shared::write_all(bytes, [&](std::span<const char> rest) {
    const ssize_t put = ::write(h, rest.data(), rest.size());
    if (put > 0) return shared::Put{static_cast<std::size_t>(put)};
    if (put < 0 && errno == EINTR) return shared::Put{};
    // No room left is a short count; any other failure is the write's.
    full = put < 0 && is_full_medium(errno);
    if (full) record_error(errno);
    if (put < 0 && !full) fault = fault_from_errno(errno, is_character_device(h));
    return shared::Put{0, true};
  });
  if (full) note_medium_full();
  return {stored, fault};
}

Fault PosixHost::close_handle(Handle h) {
  if (console_devices_.owns(h)) return console_devices_.close(h);
  if (ports_.owns(h)) return ports_.close(h);
  console_devices_.forget(h);
  raw_terminals_.restore(h);
  character_handles_.forget(h);
  replacements_.forget(h);
  file_ends_.forget(h);
  steering_.erase(h);
  witnesses_.forget(h);
  // A witness is closed at once like any handle: it may be the file's own reading descriptor,
  // and a network file system refuses (CIFS) or splits in two (NFS, which first renames a name
  // still in use out of the way) a rename over a file this process still holds.
  // The target of a whole replacement that the directory locks was never written through its
  // handle and holds no lock: closing it reports nothing, so it is left to the process's end.
  if (h == whole_target_) {
    whole_target_ = -1;
    replacements_.close_later(h);
    return {};
  }
  if (::close(h) != 0 && errno != EINTR) return fault_from_errno(errno);
  return {};
}

DeviceInfo PosixHost::device_info(Handle h) {
  DeviceInfo info;
  if (h == kStdIn || h == kStdOut) {
    // Only a terminal counts as the console; for input, not one in whose background the run
    // is, as it has no keys there to answer the closing prompt with. (A terminal that is not
    // the controlling one has no foreground for the run and stands in as the keyboard.)
    const std::optional<bool> known = h == kStdIn ? terminal_.input_is_terminal() : std::nullopt;
    const bool terminal = known ? *known : ::isatty(h) == 1;
    info.character_device = terminal;
    info.console_input = terminal && h == kStdIn && !in_background_of(h);
    info.console_output = terminal && h == kStdOut;
    return info;
  }
  const std::optional<bool> known = character_handles_.get(h);
  info.character_device = known ? *known : is_character_device(h);
  return info;
}

Fault PosixHost::set_raw_mode(Handle h) {
  // The keyboard's terminal already hands over the keys as typed, with the hook's modes.
  if (console_devices_.is_keyboard_file(h)) return {};
  return raw_terminals_.set_raw(h);
}

Result<std::optional<Handle>> PosixHost::begin_staging(Handle target) {
  // A target others could have chosen was allowed because each of them may write it.
  const auto steered = steering_.find(target);
  const bool for_others = steered != steering_.end() && !steered->second.steerers.empty();
  Result<std::optional<Handle>> begun = replacements_.begin(target, for_others);
  // What cannot be replaced as a whole is staged and written in place at the commit.
  if (begun.ok() && !begun.value) begun = in_place_.begin(target, witnesses_.identity(target));
  // A whole replacement is a new regular file: no write to it can raise SIGPIPE.
  if (begun.ok() && begun.value && !in_place_.owns(*begun.value)) {
    character_handles_.set(*begun.value, false);
    if (replacements_.locked_by_directory(*begun.value)) whole_target_ = target;
  }
  return begun;
}

Fault PosixHost::commit(Handle replacement) {
  if (in_place_.owns(replacement)) {
    terminal_.before_stream_write();  // a file written in place may be a FIFO
    return in_place_.commit(replacement);
  }
  character_handles_.forget(replacement);
  const Fault fault = replacements_.commit(replacement);
  // A target that kept its name is not left open through the report and the prompt.
  if (fault) {
    whole_target_ = -1;
    replacements_.close_finished();
    if (std::string kept = replacements_.take_leftover_note(); !kept.empty()) {
      note_failure(std::move(kept));
    }
  }
  return fault;
}

void PosixHost::abandon_replacement(Handle replacement) {
  forget_path(replacement);
  if (in_place_.owns(replacement)) return in_place_.abandon(replacement);
  character_handles_.forget(replacement);
  replacements_.abandon(replacement);
  whole_target_ = -1;
  replacements_.close_finished();
}

void PosixHost::write_console_byte(char byte) {
  terminal_.before_stream_write();
  shared::write_all({&byte, 1}, [](std::span<const char> rest) {
    const ssize_t put = ::write(STDOUT_FILENO, rest.data(), rest.size());
    return put < 0 && errno == EINTR ? shared::Put{} : shared::Put{1, true};
  });
}

std::unique_ptr<Host> make_posix_host() {
  hold_standard_streams();
  return std::make_unique<PosixHost>();
}

}  // namespace host::posix
