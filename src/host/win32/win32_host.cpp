#include "host/win32/win32_host.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "host/shared/directory_paths.h"
#include "host/shared/file_end.h"
#include "host/shared/real_host.h"
#include "host/shared/write_all.h"
#include "host/win32/console.h"
#include "host/win32/console_devices.h"
#include "host/win32/ctrl_events.h"
#include "host/win32/drives.h"
#include "host/win32/errors.h"
#include "host/win32/file_identity.h"
#include "host/win32/handles.h"
#include "host/win32/ports.h"
#include "host/win32/replacement.h"
#include "host/win32/sharing_waits.h"

namespace host::win32 {
namespace {

// How Windows itself ends a console program at Ctrl+C or Ctrl+Break (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013A;
// DOS compatibility mode: every other opening may read and write the file too; renaming it is
// allowed as well, so that a rewrite can replace it while it is open for reading elsewhere.
constexpr DWORD kCompatibilitySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLargestTransfer = 1u << 30;

bool is_character_type(DWORD type) {
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

std::optional<shared::FileMarks> marks_of(HANDLE h) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      standard.Directory) {
    return std::nullopt;
  }
  return shared::FileMarks{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                           basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
}

// Where the file on `h` is read now and what it shows of changes.
std::optional<std::pair<std::uint64_t, shared::FileMarks>> read_end_of(HANDLE h) {
  LARGE_INTEGER position{};
  const std::optional<shared::FileMarks> marks = marks_of(h);
  if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT) || !marks) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint64_t>(position.QuadPart), *marks};
}

class Win32Host final : public shared::RealHost {
 public:
  [[noreturn]] void end_process(Ending ending) override;

  bool break_checking() override { return console_.break_checking(); }
  void set_break_checking(bool on) override { console_.set_break_checking(on); }

  Result<Handle> open(std::string_view full_path, Access access) override {
    return noted([&] { return open_file(full_path, access); });
  }
  // The new file takes the directory's inherited access list, whatever the file it replaces had.
  Result<Handle> create(std::string_view full_path, std::optional<Handle>) override {
    return noted([&] { return create_file(full_path); });
  }
  Result<Handle> witness(Handle h) override {
    return noted_on(h, [&] { return witness_of(h); });
  }
  bool same_file(Handle a, Handle b) override;
  // Who owns what is not asked on Windows: the rule is met by the ACLs of the directories.
  std::optional<Steering> steering(Handle) override { return Steering{}; }
  // With no owners told, every file passes the rule; none is asked.
  void set_opening_rule(std::function<bool(const Steering&)>) override {}
  void steer_next_openings(std::vector<Steerer>) override {}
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
  bool holds_entry(std::string_view directory_full_path, std::string_view name) override;
  DeviceInfo device_info(Handle h) override;
  Fault set_raw(Handle h) override;
  char current_drive() override { return drives_.current_drive(); }
  std::optional<std::string> current_directory(char drive) override {
    return drives_.current_directory(drive);
  }

  Result<std::optional<Handle>> begin_replacement(Handle target) override {
    Result<std::optional<Handle>> begun =
        noted_on(target, [&] { return replacements_.begin(target); });
    if (begun.ok() && begun.value) remember_path_of(target, *begun.value);
    return begun;
  }
  Fault commit_replacement(Handle replacement) override {
    const Fault fault = noted_on(replacement, [&] { return replacements_.commit(replacement); });
    forget_path(replacement);
    return fault;
  }
  void abandon_replacement(Handle replacement) override {
    forget_path(replacement);
    replacements_.abandon(replacement);
  }

  Result<Handle> open_keyboard() override {
    return noted([&] { return console_devices_.open_keyboard(); });
  }
  Result<Handle> open_screen() override {
    return noted([&] { return console_devices_.open_screen(); });
  }
  int screen_columns() override { return console_.screen_columns(); }
  Result<Handle> open_printer(int port) override {
    return noted([&] { return ports_.open_printer(port); });
  }
  Result<Handle> open_serial(int port, const SerialSetup& setup) override {
    return noted([&] { return ports_.open_serial(port, setup); });
  }

  void write_console_byte(char byte) override;
  void clear_display() override { console_.clear_display(); }
  void discard_type_ahead() override { console_.discard_type_ahead(); }
  std::optional<char> read_key() override { return console_.read_key(); }

  void install_keyboard_hook() override { console_.install_hook(); }
  void remove_keyboard_hook() override { console_.remove_hook(); }
  std::optional<KeyEvent> next_key_event() override { return console_.next_event(); }
  void keep_key(char byte) override { console_.keep_key(byte); }
  void wait_for_key_event() override { console_.wait_for_event(); }

 protected:
  std::string system_words() override { return recorded_error_words(); }

 private:
  Result<Handle> open_file(std::string_view full_path, Access access);
  Result<Handle> create_file(std::string_view full_path);
  Result<Handle> witness_of(Handle h);
  Result<std::size_t> read_handle(Handle h, std::span<char> buffer);
  Result<std::size_t> write_handle(Handle h, std::span<const char> bytes);
  Fault close_handle(Handle h);
  // Opens a Windows path; a drive that does not exist is an unknown unit, as on DOS.
  Result<Handle> open_path(std::string_view full_path, DWORD access, DWORD disposition);
  bool is_character(Handle h) const;

  HandleTable handles_;
  // The files of a disk opened for reading, for the end of their data.
  shared::FileEnds file_ends_;
  Drives drives_;
  Console console_;
  ConsoleDevices console_devices_{console_, handles_};
  Replacements replacements_{handles_};
  Ports ports_{handles_};
};

// A break ends the process as Windows ends a console program at Ctrl+C.
void Win32Host::end_process(Ending ending) {
  ::ExitProcess(ending.break_request ? kControlCExit : static_cast<UINT>(ending.status));
}

// Opens a file as DOS compatibility mode does. Another program that holds it for a moment
// without sharing it (a scanner looking at the file the run has just closed) is waited for,
// about a second, but not once a break has been asked for.
HANDLE open_shared(const std::wstring& path, DWORD access, DWORD disposition) {
  for (std::size_t attempt = 0;; ++attempt) {
    const HANDLE h = ::CreateFileW(path.c_str(), access, kCompatibilitySharing, nullptr,
                                   disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION ||
        attempt == std::size(kSharingWaits) || CtrlEvents::break_pending() ||
        CtrlEvents::ending_requested()) {
      return h;
    }
    ::Sleep(kSharingWaits[attempt]);
  }
}

Result<Handle> Win32Host::open_path(std::string_view full_path, DWORD access, DWORD disposition) {
  const std::optional<std::wstring> path = drives_.windows_path(full_path);
  if (!path) return {-1, Fault::critical_error(Critical::unknown_unit, false)};
  note_reached(utf8_name(*path));
  const HANDLE h = open_shared(*path, access, disposition);
  if (h == INVALID_HANDLE_VALUE) return {-1, fault_from_error(::GetLastError())};
  const DWORD type = ::GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (shared::names_a_directory(full_path) &&
      !(type == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    ::CloseHandle(h);
    return {-1, shared::no_directory_there()};
  }
  const Handle number = handles_.add(h);
  remember_path(number, utf8_name(*path));
  const bool character = is_character_type(type);
  handles_.set_character(number, character);
  if (character) {
    console_devices_.note_opened(number);
    ports_.note_opened(number);
  }
  return {number, {}};
}

// Whether the handle is on a file of a disk with the read-only attribute.
bool is_read_only_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
}

Result<Handle> Win32Host::open_file(std::string_view full_path, Access access) {
  // A file open for writing tells its attributes too, which its replacement takes over.
  const Result<Handle> opened = open_path(
      full_path, access == Access::read_only ? GENERIC_READ : GENERIC_WRITE | FILE_READ_ATTRIBUTES,
      OPEN_EXISTING);
  // Windows refuses a read-only file to an opening for writing; where it lets one through
  // (Wine, as root) the attribute refuses it all the same.
  if (!opened.ok()) return opened;
  const HANDLE native = handles_.get(opened.value);
  if (access == Access::write_only && is_read_only_file(native)) {
    close_handle(opened.value);
    return {-1, Fault::dos(DosError::access_denied)};
  }
  if (access == Access::read_only && ::GetFileType(native) == FILE_TYPE_DISK) {
    if (const std::optional<shared::FileMarks> marks = marks_of(native)) {
      file_ends_.opened(opened.value, *marks);
    }
  }
  return opened;
}

// Only a new file: a name that exists by then is neither followed nor emptied.
Result<Handle> Win32Host::create_file(std::string_view full_path) {
  if (shared::names_a_directory(full_path)) return {-1, shared::no_directory_there()};
  return open_path(full_path, GENERIC_WRITE, CREATE_NEW);
}

// Every opening shares the file for reading, writing and renaming, so a duplicate of the
// handle stands in the way of nothing, and keeps the file's index from going to another file.
Result<Handle> Win32Host::witness_of(Handle h) {
  const HANDLE native = handles_.get(h);
  if (native == INVALID_HANDLE_VALUE) return {-1, Fault::dos(DosError::invalid_handle)};
  HANDLE copy = INVALID_HANDLE_VALUE;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, native, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {-1, fault_from_error(::GetLastError())};
  }
  const Handle number = handles_.add(copy);
  handles_.set_character(number, is_character(h));
  return {number, {}};
}

// A disk file by its volume and number; a pipe or device as file_identity.h tells.
bool Win32Host::same_file(Handle a, Handle b) {
  const HANDLE first = handles_.get(a);
  const HANDLE second = handles_.get(b);
  if (first == INVALID_HANDLE_VALUE || second == INVALID_HANDLE_VALUE) return false;
  const std::optional<FileIdentity> one = identity_of(first);
  const std::optional<FileIdentity> other = identity_of(second);
  if (one || other) return one && other && *one == *other;
  return same_device(first, second);
}

bool Win32Host::is_character(Handle h) const {
  const std::optional<bool> known = handles_.character(h);
  return known ? *known : is_character_type(::GetFileType(handles_.get(h)));
}

Result<std::size_t> Win32Host::read_handle(Handle h, std::span<char> buffer) {
  if (console_devices_.owns(h) || console_devices_.is_keyboard_file(h)) {
    return console_devices_.read(h, buffer);
  }
  if (ports_.owns(h) || ports_.is_port_file(h)) return ports_.read(h, buffer);
  const HANDLE native = handles_.get(h);
  if (native == INVALID_HANDLE_VALUE) return {0, Fault::dos(DosError::invalid_handle)};
  DWORD got = 0;
  const DWORD asked =
      buffer.size() > kLargestTransfer ? kLargestTransfer : static_cast<DWORD>(buffer.size());
  const auto at_end = [&] {
    return file_ends_.at_end(h, [native] { return read_end_of(native); });
  };
  if (::ReadFile(native, buffer.data(), asked, &got, nullptr)) {
    if (got == 0 && asked > 0) return {0, at_end()};
    return {got, {}};
  }
  const DWORD error = ::GetLastError();
  // A pipe whose writer has gone, and a file read at its end, have no more data.
  if (error == ERROR_BROKEN_PIPE) return {0, {}};
  if (error == ERROR_HANDLE_EOF) return {0, at_end()};
  return {0, fault_from_error(error, is_character(h))};
}

Result<std::size_t> Win32Host::write_handle(Handle h, std::span<const char> bytes) {
  if (console_devices_.owns(h)) return console_devices_.write(h, bytes);
  if (ports_.owns(h)) return ports_.write(h, bytes);
  const HANDLE native = handles_.get(h);
  if (native == INVALID_HANDLE_VALUE) return {0, Fault::dos(DosError::invalid_handle)};
  if (bytes.empty()) {
    if (!is_character(h) && !::SetEndOfFile(native)) {
      return {0, fault_from_error(::GetLastError())};
    }
    return {0, {}};
  }
  Fault fault;
  bool full = false;
  const std::size_t stored = shared::write_all(bytes, [&](std::span<const char> rest) {
    const DWORD asked =
        rest.size() > kLargestTransfer ? kLargestTransfer : static_cast<DWORD>(rest.size());
    DWORD put = 0;
    if (::WriteFile(native, rest.data(), asked, &put, nullptr)) return shared::Put{put, put == 0};
    // No room left is a short count; any other failure is the write's.
    const DWORD error = ::GetLastError();
    full = is_full_medium(error);
    if (full) record_error(error);
    if (!full) fault = fault_from_error(error, is_character(h));
    return shared::Put{put, true};
  });
  if (full) note_medium_full();
  return {stored, fault};
}

Fault Win32Host::close_handle(Handle h) {
  if (console_devices_.owns(h)) return console_devices_.close(h);
  if (ports_.owns(h)) return ports_.close(h);
  console_devices_.forget(h);
  ports_.forget(h);
  file_ends_.forget(h);
  const HANDLE native = handles_.take(h);
  if (native == INVALID_HANDLE_VALUE) return Fault::dos(DosError::invalid_handle);
  if (!::CloseHandle(native)) return fault_from_error(::GetLastError());
  return {};
}

DeviceInfo Win32Host::device_info(Handle h) {
  DeviceInfo info;
  if (h == kStdIn || h == kStdOut) {
    // Only the console counts as the console: the null device is a character device too.
    const HANDLE native = handles_.get(h);
    DWORD mode = 0;
    const bool console =
        native != nullptr && native != INVALID_HANDLE_VALUE && ::GetConsoleMode(native, &mode) != 0;
    info.character_device = console || ::GetFileType(native) == FILE_TYPE_CHAR;
    info.console_input = console && h == kStdIn;
    info.console_output = console && h == kStdOut;
    return info;
  }
  info.character_device = is_character(h);
  return info;
}

// Only the names are looked at: the directory is listed for the one name, nothing is opened.
bool Win32Host::holds_entry(std::string_view directory_full_path, std::string_view name) {
  if (name.find_first_of("*?") != std::string_view::npos) return false;
  std::optional<std::wstring> path = drives_.windows_path(directory_full_path);
  if (!path) return false;
  if (!path->empty() && path->back() != L'\\') *path += L'\\';
  *path += wide_name(name);
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(path->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

// Nothing has a cooked mode to leave: the console's input is read as the keyboard is, with the
// hook's modes, its output shows every byte as it comes, and other devices pass bytes unchanged.
Fault Win32Host::set_raw(Handle) {
  return {};
}

void Win32Host::write_console_byte(char byte) {
  DWORD put = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), &byte, 1, &put, nullptr);
}

}  // namespace

std::unique_ptr<Host> make_win32_host() {
  return std::make_unique<Win32Host>();
}

}  // namespace host::win32
