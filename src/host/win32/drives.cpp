#include "host/win32/drives.h"

#include <windows.h>

#include <vector>

#include "host/shared/current_directory.h"
#include "rules/ascii.h"

namespace host::win32 {
namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

std::wstring converted(UINT code_page, DWORD flags, std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length = ::MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(code_page, flags, bytes.data(), size, wide.data(), length);
  return wide;
}

// The code page of a name that is no valid UTF-8: the console's, where the process has a
// console (what `echo` in cmd writes), else the OEM code page, as a DOS file is written.
UINT fallback_code_page() {
  const UINT console = ::GetConsoleOutputCP();
  return console != 0 && console != CP_UTF8 ? console : CP_OEMCP;
}

// The names of a directory below its drive's root: "C:\Work\Sub" gives "Work" and "Sub".
std::vector<std::wstring_view> components_of(std::wstring_view directory) {
  std::vector<std::wstring_view> components;
  if (directory.size() < 2 || directory[1] != L':') return components;
  directory.remove_prefix(2);
  while (!directory.empty()) {
    while (!directory.empty() && is_separator(directory.front())) directory.remove_prefix(1);
    std::size_t length = 0;
    while (length < directory.size() && !is_separator(directory[length])) ++length;
    if (length > 0) components.push_back(directory.substr(0, length));
    directory.remove_prefix(length);
  }
  return components;
}

// The form of one name of a directory as the system reports it: UTF-8, a to z upper case.
std::string dos_component(std::wstring_view name) {
  return shared::dos_form(utf8_name(name));
}

// The form of a directory below its drive's root: "C:\Work\Sub" gives "WORK\SUB".
std::string dos_form(std::wstring_view directory) {
  std::string form;
  for (std::wstring_view name : components_of(directory)) {
    if (!form.empty()) form += '\\';
    form += dos_component(name);
  }
  return form;
}

std::wstring full_path_name(const std::wstring& path) {
  const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::vector<wchar_t> buffer(length + 1);
  const DWORD got = ::GetFullPathNameW(path.c_str(), length + 1, buffer.data(), nullptr);
  if (got == 0 || got > length) return path;
  return std::wstring(buffer.data(), got);
}

std::wstring current_directory_of_process() {
  const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return {};
  std::vector<wchar_t> buffer(length + 1);
  const DWORD got = ::GetCurrentDirectoryW(length + 1, buffer.data());
  if (got == 0 || got > length) return {};
  return std::wstring(buffer.data(), got);
}

// The letter of a path "C:\..." in upper case; kNoDrive for any other form.
char drive_of(std::wstring_view path) {
  if (path.size() < 2 || path[1] != L':') return kNoDrive;
  const wchar_t letter = path[0] >= L'a' && path[0] <= L'z' ? path[0] - 32 : path[0];
  return letter >= L'A' && letter <= L'Z' ? static_cast<char>(letter) : kNoDrive;
}

}  // namespace

std::wstring wide_name(std::string_view bytes) {
  std::wstring wide = converted(CP_UTF8, MB_ERR_INVALID_CHARS, bytes);
  if (wide.empty() && !bytes.empty()) wide = converted(fallback_code_page(), 0, bytes);
  return wide;
}

std::string utf8_name(std::wstring_view name) {
  if (name.empty()) return {};
  const int size = static_cast<int>(name.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, name.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, name.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

bool drive_exists(char drive) {
  if (drive < 'A' || drive > 'Z') return false;
  const wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
  const UINT type = ::GetDriveTypeW(root);
  return type != DRIVE_NO_ROOT_DIR && type != DRIVE_UNKNOWN;
}

Drives::Drives() {
  working_directory_ = current_directory_of_process();
  current_drive_ = drive_of(working_directory_);
  if (current_drive_ != kNoDrive) current_ = dos_form(working_directory_);
}

std::optional<std::string> Drives::current_directory(char drive) const {
  if (!drive_exists(drive)) return std::nullopt;
  if (drive == current_drive_) return current_;
  // Windows keeps the current directory of every other drive for the process ("=D:").
  const wchar_t relative[] = {static_cast<wchar_t>(drive), L':', L'\0'};
  const std::wstring directory = full_path_name(relative);
  if (drive_of(directory) != drive) return std::nullopt;
  return dos_form(directory);
}

std::optional<std::wstring> Drives::windows_path(std::string_view full_path) const {
  if (full_path.size() < 2 || full_path[1] != ':') return std::nullopt;
  const char drive = rules::ascii_upper(full_path[0]);
  if (!drive_exists(drive)) return std::nullopt;
  std::string_view rest = full_path.substr(2);
  std::wstring path{static_cast<wchar_t>(drive), L':'};
  // The leading names that are those of the drive's current directory come from Windows and
  // lead to the real directory, whatever the case and the characters of its names; only the
  // names after them come from the settings file and are converted as its bytes are.
  const std::wstring directory =
      drive == current_drive_ ? working_directory_ : full_path_name(std::wstring{path});
  if (drive_of(directory) == drive) {
    for (std::wstring_view name : components_of(directory)) {
      const std::size_t taken = shared::leading_names(rest, dos_component(name));
      if (taken == 0) break;
      path += L'\\';
      path += name;
      rest.remove_prefix(taken);
    }
  }
  for (wchar_t c : wide_name(rest)) path += c == L'/' ? L'\\' : c;
  return path;
}

}  // namespace host::win32
