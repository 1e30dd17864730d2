#include "host/posix/posix_host.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/posix/console_devices.h"
#include "host/posix/drives.h"
#include "host/posix/errors.h"
#include "host/posix/file_opening.h"
#include "host/posix/in_place.h"
#include "host/posix/locks.h"
#include "host/posix/metadata.h"
#include "host/posix/path_walk.h"
#include "host/posix/ports.h"
#include "host/posix/replacement.h"
#include "host/posix/retry.h"
#include "host/posix/signals.h"
#include "host/posix/standard_streams.h"
#include "host/posix/terminal.h"
#include "host/shared/character_kinds.h"
#include "host/shared/directory_paths.h"
#include "host/shared/file_end.h"
#include "host/shared/real_host.h"
#include "host/shared/write_all.h"

namespace host::posix {
namespace {

constexpr int kBreakWithoutSignal = 255;
// How often a FIFO opened for writing looks again for a reader: the system tells nobody when
// one comes.
constexpr int kReaderLookMs = 50;

Fault cut_short() {
  return Fault::of_kind(Fault::Kind::cut_short);
}

bool is_character_mode(mode_t mode) {
  return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

bool in_background_of(int terminal) {
  const pid_t foreground = ::tcgetpgrp(terminal);
  return foreground >= 0 && foreground != ::getpgrp();
}

std::optional<shared::FileMarks> marks_of(int fd) {
  struct stat info {};
  if (again([&] { return ::fstat(fd, &info); }) != 0) return std::nullopt;
  const auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return shared::FileMarks{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                           nanoseconds(info.st_ctim)};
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
  return ::fstat(fd, &info) == 0 && is_character_mode(info.st_mode);
}

Fault missing(const Located& located) {
  switch (located.status) {
    case Located::Status::missing_file:
      return Fault::dos(DosError::file_not_found);
    case Located::Status::missing_directory:
      return Fault::dos(DosError::path_not_found);
    case Located::Status::no_drive:
      return Fault::critical_error(Critical::unknown_unit, false);
    case Located::Status::hindered:
      return fault_from_errno(located.error);
    case Located::Status::found:
      break;
  }
  return {};
}

// A FIFO or device is read without waiting, after a wait in which a break request can come:
// a FIFO that no writer has opened yet shows no input, one whose writer has gone shows its end.
Result<std::size_t> read_waiting(Handle h, std::span<char> buffer) {
  for (;;) {
    if (Signals::wait_for(h, POLLIN, -1) == WaitEnd::cut_short) return {0, cut_short()};
    const ssize_t got = ::read(h, buffer.data(), buffer.size());
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {0, fault_from_errno(errno, true)};
  }
}

class PosixHost final : public shared::RealHost {
 public:
  PosixHost();
  ~PosixHost() override;

  [[noreturn]] void end_process(Ending ending) override;

  bool break_checking() override { return terminal_.break_checking(); }
  void set_break_checking(bool on) override { terminal_.set_break_checking(on); }

  Result<Handle> open(std::string_view full_path, Access access) override {
    return noted([&] { return open_file(full_path, access); });
  }
  Result<Handle> create(std::string_view full_path, std::optional<Handle> in_place_of) override {
    return noted([&] { return create_file(full_path, in_place_of); });
  }
  Result<Handle> open_file(std::string_view full_path, Access access);
  Result<Handle> create_file(std::string_view full_path, std::optional<Handle> in_place_of);
  // Opens the Linux path a full path lies at; `opened` false when the opening itself failed.
  // With `directory_only` (the full path ends in a separator) only a directory is opened.
  Result<Handle> open_path(const std::string& path, Access access, bool& opened,
                           bool directory_only);
  // The two ways to a file by its path, each giving a descriptor (-1 with errno set), who could
  // have chosen the file and its status.
  Result<int> open_for_reading(const std::string& path, Steering& steering, struct stat& info);
  Result<int> open_for_writing(const std::string& path, Steering& steering, struct stat& info);
  static std::optional<std::pair<dev_t, ino_t>> fifo_found(const std::string& path,
                                                           const FileIdentity& found);
  bool read_there(const std::string& path, std::pair<dev_t, ino_t> fifo) const;
  Result<Handle> witness(Handle h) override {
    return noted_on(h, [&] { return witness_of(h); });
  }
  Result<Handle> witness_of(Handle h);
  bool same_file(Handle a, Handle b) override;
  std::optional<Steering> steering(Handle h) override {
    auto found = steering_.find(h);
    if (found == steering_.end()) return std::nullopt;
    return found->second;
  }
  void set_opening_rule(std::function<bool(const Steering&)> rule) override {
    opening_rule_ = std::move(rule);
  }
  void steer_next_openings(std::vector<Steerer> steerers) override {
    steerers_ = std::move(steerers);
  }
  // Whether the rule refuses the device at `path` for one who chose it, before it is opened
  // (the walk opens it as a path only); the port's own opening reports every other failure.
  bool refuses_device(const std::string& path, int access) {
    if (steerers_.empty()) return false;
    Steering steering = steered();
    struct stat info {};
    const int fd = open_walking(path, O_PATH | access, opening_rule_, steering, info);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    if (errno != EWOULDBLOCK) return false;
    note_refusal(path, steering);
    return true;
  }
  // Whether the rule refuses the way to the directory that holds `path` for one who chose it.
  bool refuses_way(const std::string& path) {
    if (steerers_.empty()) return false;
    Way way;
    way.steering = steered();
    way.rule = &opening_rule_;
    if (open_way(path, way) || errno != EWOULDBLOCK) return false;
    note_refusal(path, way.steering);
    return true;
  }
  static Fault refused() {
    return Fault::dos(DosError::access_denied, ErrorCause::sharing_violation);
  }
  // Who steers an opening from its start.
  Steering steered() const { return Steering{steerers_, {}, true}; }
  // An opening the rule refused: the refusal is the host's view of it.
  void note_refusal(const std::string& path, const Steering& steering) {
    if (!steering.refusal.empty()) note_failure("refused " + path + ": " + steering.refusal);
  }
  Result<std::size_t> read(Handle h, std::span<char> buffer) override {
    return noted_on(h, [&] { return read_handle(h, buffer); });
  }
  Result<std::size_t> write(Handle h, std::span<const char> bytes) override {
    return noted_on(h, [&] { return write_handle(h, bytes); });
  }
  Fault close(Handle h) override {
    const Fault fault = noted_on(
        h, [&] { return close_handle(h); }, true);
    forget_path(h);
    return fault;
  }
  Result<std::size_t> read_handle(Handle h, std::span<char> buffer);
  Result<std::size_t> write_handle(Handle h, std::span<const char> bytes);
  Fault close_handle(Handle h);
  DeviceInfo device_info(Handle h) override;
  Fault set_raw(Handle h) override {
    return noted_on(h, [&] { return set_raw_mode(h); });
  }
  Fault set_raw_mode(Handle h);
  bool holds_entry(std::string_view directory_full_path, std::string_view name) override {
    return drives_.holds(directory_full_path, name);
  }
  char current_drive() override { return drives_.current_drive(); }
  std::optional<std::string> current_directory(char drive) override {
    return drives_.current_directory(drive);
  }

  Result<std::optional<Handle>> begin_replacement(Handle target) override {
    Result<std::optional<Handle>> begun = noted_on(target, [&] { return begin_staging(target); });
    if (begun.ok() && begun.value) remember_path_of(target, *begun.value);
    return begun;
  }
  Result<std::optional<Handle>> begin_staging(Handle target) {
    // A target others could have chosen was allowed because each of them may write it.
    const auto steered = steering_.find(target);
    const bool for_others = steered != steering_.end() && !steered->second.steerers.empty();
    Result<std::optional<Handle>> begun = replacements_.begin(target, for_others);
    // What cannot be replaced as a whole is staged and written in place at the commit.
    if (begun.ok() && !begun.value) begun = in_place_.begin(target);
    // A whole replacement is a new regular file: no write to it can raise SIGPIPE.
    if (begun.ok() && begun.value && !in_place_.owns(*begun.value)) {
      character_handles_.set(*begun.value, false);
      if (replacements_.locked_by_directory(*begun.value)) whole_target_ = target;
    }
    return begun;
  }
  Fault commit_replacement(Handle replacement) override {
    const Fault fault = noted_on(replacement, [&] { return commit(replacement); });
    forget_path(replacement);
    return fault;
  }
  Fault commit(Handle replacement) {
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
  void abandon_replacement(Handle replacement) override {
    forget_path(replacement);
    if (in_place_.owns(replacement)) return in_place_.abandon(replacement);
    character_handles_.forget(replacement);
    replacements_.abandon(replacement);
    whole_target_ = -1;
    replacements_.close_finished();
  }

  Result<Handle> open_keyboard() override {
    return noted([&] { return console_devices_.open_keyboard(); });
  }
  Result<Handle> open_screen() override {
    return noted([&] { return console_devices_.open_screen(); });
  }
  int screen_columns() override { return terminal_.screen_columns(); }
  Result<Handle> open_printer(int port) override {
    return noted([&]() -> Result<Handle> {
      if (refuses_device(Ports::printer_path(port), O_WRONLY)) return {-1, refused()};
      return ports_.open_printer(port);
    });
  }
  Result<Handle> open_serial(int port, const SerialSetup& setup) override {
    return noted([&]() -> Result<Handle> {
      if (refuses_device(Ports::serial_path(port), O_RDWR)) return {-1, refused()};
      return ports_.open_serial(port, setup);
    });
  }

  void write_console_byte(char byte) override;
  void clear_display() override { terminal_.clear_display(); }
  void discard_type_ahead() override { terminal_.discard_type_ahead(); }
  std::optional<char> read_key() override { return terminal_.read_key(); }

  void install_keyboard_hook() override { terminal_.install_hook(); }
  void remove_keyboard_hook() override { terminal_.remove_hook(); }
  std::optional<KeyEvent> next_key_event() override { return terminal_.next_event(); }
  void keep_key(char byte) override { terminal_.keep_key(byte); }
  void wait_for_key_event() override { terminal_.wait_for_event(); }

 protected:
  std::string system_words() override { return recorded_error_words(); }

 private:
  // A terminal opened by name and switched to raw mode, with the modes to put back at close.
  struct RawTerminal {
    Handle handle;
    termios saved;
  };
  void restore_modes(Handle h);

  std::vector<RawTerminal> raw_terminals_;
  // What open learned of each handle's kind, so that no further system call asks again.
  shared::CharacterKinds character_handles_;
  // Who could have chosen each file opened by a path, while it is open.
  std::map<Handle, Steering> steering_;
  // Which file each handle opened by a path (and each witness) is on, while it is open: the file
  // on an open descriptor never changes, so two of them are compared without looking again.
  std::map<Handle, std::pair<dev_t, ino_t>> identities_;
  // The Linux path each witness's file was opened by, while the witness is open.
  std::map<Handle, std::string> witnessed_paths_;
  // The Linux path of each file opened for reading, while it is open.
  std::map<Handle, std::string> reading_paths_;
  // The regular files opened for reading, for the end of their data.
  shared::FileEnds file_ends_;
  // The directory the last walk reached, for the next opening of a name in it.
  KnownWay known_way_;
  OpeningRule opening_rule_;
  std::vector<Steerer> steerers_;  // see steer_next_openings
  // The target whose whole replacement has begun, until its handle is closed.
  Handle whole_target_ = -1;
  Drives drives_;
  Terminal terminal_;
  ConsoleDevices console_devices_{terminal_};
  Replacements replacements_;
  InPlaceWriters in_place_;
  Ports ports_;
};

}  // namespace

PosixHost::PosixHost() = default;
PosixHost::~PosixHost() = default;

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

// The exact spelling is opened first: the name is looked for, and a failure reported, only when
// that opening fails, so that every failure is found and reported as the lookup finds it.
Result<Handle> PosixHost::open_file(std::string_view full_path, Access access) {
  const bool directory_only = shared::names_a_directory(full_path);
  const std::optional<Drives::Spelled> spelled = drives_.spelled(full_path);
  if (spelled) {
    bool opened = true;
    Result<Handle> result = open_path(spelled->path, access, opened, directory_only);
    if (opened || spelled->found) {
      if (result.ok()) drives_.remember(full_path, spelled->path);
      return result;
    }
  }
  Located located = drives_.locate(full_path);
  if (!located.path.empty()) note_reached(located.path);
  if (located.status != Located::Status::found) {
    // Whether the name is there is no answer for one who chose it and may not search its way.
    if (!located.path.empty() && refuses_way(located.path)) return {-1, refused()};
    return {-1, missing(located)};
  }
  bool opened = true;
  return open_path(located.path, access, opened, directory_only);
}

// Whether the Linux path leads to something other than a directory (the kernel's answer to the
// path with a final slash).
bool leads_to_no_directory(const std::string& path) {
  struct stat info;
  return ::stat((path + "/").c_str(), &info) != 0 && errno == ENOTDIR;
}

// O_NONBLOCK keeps the open itself from waiting on a FIFO or a line without carrier; it means
// nothing to a regular file. Other kinds keep it for reading, where read_waiting does the
// waiting, and lose it for writing.
Result<Handle> PosixHost::open_path(const std::string& path, Access access, bool& opened,
                                    bool directory_only) {
  note_reached(path);
  if (directory_only && leads_to_no_directory(path)) return {-1, shared::no_directory_there()};
  struct stat info {};
  Steering steering = steered();
  const Result<int> found = access == Access::read_only ? open_for_reading(path, steering, info)
                                                        : open_for_writing(path, steering, info);
  if (!found.ok()) return {-1, found.fault};
  const int fd = found.value;
  if (fd < 0 && errno == EWOULDBLOCK) {
    note_refusal(path, steering);
    errno = EWOULDBLOCK;
  }
  if (fd < 0) {
    // Another run's lock held past the wait: the lookup would end at that same lock.
    opened = errno == EWOULDBLOCK;
    return {-1, fault_from_errno(errno)};
  }
  if (directory_only && !S_ISDIR(info.st_mode)) {  // it changed since it was looked at
    replacements_.forget(fd);
    ::close(fd);
    return {-1, shared::no_directory_there()};
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    note_failure("a directory, not a file");
    return {-1, Fault::dos(DosError::access_denied)};
  }
  if (access == Access::read_only && S_ISREG(info.st_mode)) {
    if (!hold_for_reading(fd)) {
      ::close(fd);
      return {-1, cut_short()};
    }
    // Taken once the lock is held: a run that was replacing the file has finished with it.
    const std::optional<shared::FileMarks> marks = marks_of(fd);
    if (marks && size_is_its_data(fd)) file_ends_.opened(fd, *marks);
  }
  if (!S_ISREG(info.st_mode) && access == Access::write_only) ::fcntl(fd, F_SETFL, 0);
  character_handles_.set(fd, is_character_mode(info.st_mode));
  if (S_ISCHR(info.st_mode)) console_devices_.note_opened(fd);
  steering_[fd] = std::move(steering);
  identities_[fd] = {info.st_dev, info.st_ino};
  if (access == Access::read_only) reading_paths_[fd] = path;
  remember_path(fd, path);
  return {fd, {}};
}

// The read path: the file found one name at a time from the top; -1 with errno set.
Result<int> PosixHost::open_for_reading(const std::string& path, Steering& steering,
                                        struct stat& info) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  return {open_walking(path, kFlags, opening_rule_, steering, info, &known_way_), {}};
}

// The write path: a file opened for writing may be replaced as a whole, so it is opened through
// its directory. A FIFO without a reader refuses an opening that does not wait; this one waits
// for a reader as a waiting opening would, and a break request cuts the wait short.
Result<int> PosixHost::open_for_writing(const std::string& path, Steering& steering,
                                        struct stat& info) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  FileIdentity identity;
  for (;;) {
    const int fd =
        replacements_.open_target(path, kFlags, identity, steering, opening_rule_, &known_way_);
    info.st_mode = identity.mode;
    info.st_dev = identity.device;
    info.st_ino = identity.inode;
    if (fd >= 0 || errno != ENXIO) return {fd, {}};
    std::optional<std::pair<dev_t, ino_t>> fifo = fifo_found(path, identity);
    if (!fifo) {
      errno = ENXIO;
      return {fd, {}};
    }
    if (!read_there(path, *fifo)) {
      note_failure(path + " is a pipe now, not the file read there");
      errno = EWOULDBLOCK;
      return {-1, {}};
    }
    if (Signals::wait_for(-1, 0, kReaderLookMs) == WaitEnd::cut_short) return {-1, cut_short()};
  }
}

// The pipe that an opening for writing found without a reader: as the walk saw it, else as the
// path leads to it now.
std::optional<std::pair<dev_t, ino_t>> PosixHost::fifo_found(const std::string& path,
                                                             const FileIdentity& found) {
  if (found.mode != 0) {
    if (!S_ISFIFO(found.mode)) return std::nullopt;
    return std::pair{found.device, found.inode};
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// Whether waiting for a reader of the pipe `fifo` at `path` can lead to the file the run read
// there: yes when the run read nothing there or read that very pipe. Another file swapped in for
// the one read would fail the opening's check anyway, and waiting for its reader could last for
// ever.
bool PosixHost::read_there(const std::string& path, std::pair<dev_t, ino_t> fifo) const {
  bool read = false;
  for (const auto& [witness, witnessed] : witnessed_paths_) {
    if (witnessed != path) continue;
    read = true;
    const auto known = identities_.find(witness);
    if (known != identities_.end() && known->second == fifo) return true;
  }
  return !read;
}

// A new file is made only in the directory that the path leads to, exclusively and without
// following a link: a name that appears there meanwhile is neither followed nor emptied.
Result<Handle> PosixHost::create_file(std::string_view full_path,
                                      std::optional<Handle> in_place_of) {
  if (shared::names_a_directory(full_path)) return {-1, shared::no_directory_there()};
  Located located = drives_.locate(full_path);
  note_reached(located.path);
  if (located.status == Located::Status::missing_directory ||
      located.status == Located::Status::no_drive || located.status == Located::Status::hindered) {
    return {-1, missing(located)};
  }
  Way way;
  way.steering = steered();
  way.rule = &opening_rule_;
  if (!open_way(located.path, way, &known_way_)) {
    const int error = errno;
    if (error == EWOULDBLOCK) note_refusal(located.path, way.steering);
    return {-1, fault_from_errno(error)};
  }
  const mode_t bits = in_place_of ? bits_in_place_of(*in_place_of, way.directory.get()) : 0666;
  const int fd = again([&] {
    return ::openat(way.directory.get(), way.name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, bits);
  });
  if (fd < 0) {
    const int error = errno;
    // Something took the name since it was found missing: it is not this run's to open.
    if (error == EEXIST) {
      return {-1, Fault::dos(DosError::access_denied, ErrorCause::sharing_violation)};
    }
    return {-1, fault_from_errno(error)};
  }
  if (in_place_of) keep_to_owner_if_unforeseen(fd, *in_place_of);
  steering_[fd] = std::move(way.steering);
  remember_path(fd, located.path);
  return {fd, {}};
}

// The witness is a path-only descriptor on the open file itself (through /proc): it holds the
// file but is no reader of a pipe and takes part in no lock. Without /proc, a duplicate of the
// descriptor serves, its shared lock given up (the reading is over); a pipe then has no witness
// that would not count as its reader, and keeps none.
Result<Handle> PosixHost::witness_of(Handle h) {
  const auto read_by = reading_paths_.find(h);
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", h);
  int fd = again([&] { return ::open(link, O_PATH | O_CLOEXEC); });
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return {-1, fault_from_errno(errno)};
  if (fd < 0) {
    struct stat info {};
    if (again([&] { return ::fstat(h, &info); }) == 0 && S_ISFIFO(info.st_mode)) {
      return {-1, Fault::dos(DosError::access_denied, ErrorCause::sharing_violation)};
    }
    fd = again([&] { return ::fcntl(h, F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) return {-1, fault_from_errno(errno)};
    ::flock(fd, LOCK_UN);
  }
  const auto known = identities_.find(h);
  if (known != identities_.end()) identities_[fd] = known->second;
  if (read_by != reading_paths_.end()) witnessed_paths_[fd] = read_by->second;
  character_handles_.set(fd, false);
  return {fd, {}};
}

bool PosixHost::same_file(Handle a, Handle b) {
  const auto known_a = identities_.find(a);
  const auto known_b = identities_.find(b);
  if (known_a != identities_.end() && known_b != identities_.end()) {
    return known_a->second == known_b->second;
  }
  struct stat first {};
  struct stat second {};
  return again([&] { return ::fstat(a, &first); }) == 0 &&
         again([&] { return ::fstat(b, &second); }) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

Result<std::size_t> PosixHost::read_handle(Handle h, std::span<char> buffer) {
  if (console_devices_.owns(h) || console_devices_.is_keyboard_file(h)) {
    return console_devices_.read(h, buffer);
  }
  if (ports_.owns(h)) return ports_.read(h, buffer);
  const std::optional<bool> character = character_handles_.get(h);
  if (character ? *character : is_character_device(h)) return read_waiting(h, buffer);
  const ssize_t got = again([&] { return ::read(h, buffer.data(), buffer.size()); });
  if (got == 0 && !buffer.empty()) return {0, file_ends_.at_end(h, [h] { return read_end_of(h); })};
  if (got >= 0) return {static_cast<std::size_t>(got), {}};
  return {0, fault_from_errno(errno, is_character_device(h))};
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
  restore_modes(h);
  character_handles_.forget(h);
  replacements_.forget(h);
  file_ends_.forget(h);
  steering_.erase(h);
  identities_.erase(h);
  reading_paths_.erase(h);
  witnessed_paths_.erase(h);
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
  // Only a terminal has a cooked mode to leave; every other device passes bytes unchanged.
  if (::isatty(h) != 1) return {};
  termios modes;
  if (::tcgetattr(h, &modes) != 0) return fault_from_errno(errno, true);
  const termios saved = modes;
  ::cfmakeraw(&modes);
  if (::tcsetattr(h, TCSANOW, &modes) != 0) return fault_from_errno(errno, true);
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
