#pragma once
// The Linux host's class, seen only by its own files, each of which defines one job of it:
// posix_host.cpp the handles (reads, writes, closes, the kind of a handle, a replacement's
// start, commit and abandon, the end of the process), path_openings.cpp the openings and
// creations of files by their path (the walk, the rule over who could have chosen a file, the
// wait for a pipe's reader). Each override here only wraps its request for the explanations of
// a failure (RealHost::noted) and hands it to the part that does it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/posix/console_devices.h"
#include "host/posix/drives.h"
#include "host/posix/file_identity.h"
#include "host/posix/in_place.h"
#include "host/posix/path_walk.h"
#include "host/posix/ports.h"
#include "host/posix/raw_terminals.h"
#include "host/posix/replacement.h"
#include "host/posix/terminal.h"
#include "host/posix/witnesses.h"
#include "host/shared/character_kinds.h"
#include "host/shared/file_end.h"
#include "host/shared/real_host.h"

namespace host::posix {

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
  Result<Handle> witness(Handle h) override {
    return noted_on(h, [&] { return witness_of(h); });
  }
  bool same_file(Handle a, Handle b) override { return witnesses_.same_file(a, b); }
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
  DeviceInfo device_info(Handle h) override;
  Fault set_raw(Handle h) override {
    return noted_on(h, [&] { return set_raw_mode(h); });
  }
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
  Fault commit_replacement(Handle replacement) override {
    const Fault fault = noted_on(replacement, [&] { return commit(replacement); });
    forget_path(replacement);
    return fault;
  }
  void abandon_replacement(Handle replacement) override;

  Result<Handle> open_keyboard() override {
    return noted([&] { return console_devices_.open_keyboard(); });
  }
  Result<Handle> open_screen() override {
    return noted([&] { return console_devices_.open_screen(); });
  }
  int screen_columns() override { return terminal_.screen_columns(); }
  Result<Handle> open_printer(int port) override {
    return noted([&] {
      return open_port(Ports::printer_path(port), O_WRONLY,
                       [&] { return ports_.open_printer(port); });
    });
  }
  Result<Handle> open_serial(int port, const SerialSetup& setup) override {
    return noted([&] {
      return open_port(Ports::serial_path(port), O_RDWR,
                       [&] { return ports_.open_serial(port, setup); });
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
  std::string system_words() override;

 private:
  static Fault cut_short() { return Fault::of_kind(Fault::Kind::cut_short); }
  static Fault refused() {
    return Fault::dos(DosError::access_denied, ErrorCause::sharing_violation);
  }
  // A character device, pipe or socket: what is read from it waits for its bytes.
  static bool is_character_mode(mode_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
  }

  // --- openings by path (path_openings.cpp) ---
  Result<Handle> open_file(std::string_view full_path, Access access);
  Result<Handle> create_file(std::string_view full_path, std::optional<Handle> in_place_of);
  // Opens the Linux path `spelled` that a full path is spelled as, its names found as `finding`
  // lets them be (the finding then tells where the walk stopped short, if it did). With
  // `directory_only` (the full path ends in a separator) only a directory is opened.
  Result<Handle> open_path(std::string_view full_path, const std::string& spelled, Access access,
                           bool directory_only, NameFinding& finding);
  // The two ways to a file by its path, each giving a descriptor (-1 with errno set), who could
  // have chosen the file and its status.
  Result<int> open_for_reading(const std::string& path, Steering& steering, struct stat& info,
                               NameFinding& finding);
  Result<int> open_for_writing(const std::string& path, Steering& steering, struct stat& info,
                               NameFinding& finding);
  static std::optional<FileIdentity> fifo_found(const std::string& path, const FileIdentity& found);
  // A port's device opened by `open` unless the rule refuses it, for one who chose its name,
  // with the access `access` (O_WRONLY, O_RDWR).
  template <class Open>
  Result<Handle> open_port(const std::string& path, int access, Open open) {
    if (refuses_device(path, access)) return {-1, refused()};
    return open();
  }
  // Whether the rule refuses the device at `path` for one who chose it, before it is opened
  // (the walk opens it as a path only); the port's own opening reports every other failure.
  bool refuses_device(const std::string& path, int access);
  // Whether the rule refuses the way to the directory that holds `path` for one who chose it.
  bool refuses_way(const std::string& path);
  // Who steers an opening from its start.
  Steering steered() const { return Steering{steerers_, {}, true}; }
  // An opening the rule refused: the refusal is the host's view of it.
  void note_refusal(const std::string& path, const Steering& steering) {
    if (!steering.refusal.empty()) note_failure("refused " + path + ": " + steering.refusal);
  }
  Result<Handle> witness_of(Handle h) {
    Result<int> held = witnesses_.witness(h);
    if (held.ok()) character_handles_.set(held.value, false);
    return held;
  }

  // --- handles (posix_host.cpp) ---
  Result<std::size_t> read_handle(Handle h, std::span<char> buffer);
  Result<std::size_t> write_handle(Handle h, std::span<const char> bytes);
  Fault close_handle(Handle h);
  Fault set_raw_mode(Handle h);
  // A regular file opened for reading, `found` its status as the opening's look saw it (with its
  // size and times, file_opening.h): takes its shared lock (hold_for_reading) and watches the
  // end of its data from the marks that look saw, or from a new look after a wait for the lock.
  // False when a break request cut the wait short.
  bool begin_reading(int fd, const struct stat& found);

  // --- replacements (posix_host.cpp) ---
  Result<std::optional<Handle>> begin_staging(Handle target);
  Fault commit(Handle replacement);

  RawTerminals raw_terminals_;
  // What open learned of each handle's kind, so that no further system call asks again.
  shared::CharacterKinds character_handles_;
  // Who could have chosen each file opened by a path, while it is open.
  std::map<Handle, Steering> steering_;
  Witnesses witnesses_;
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

}  // namespace host::posix
