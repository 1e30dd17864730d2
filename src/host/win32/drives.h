#pragma once
// Drives on Windows are Windows' own drive letters: a letter exists when Windows has a root
// directory for it (a removable drive without a medium included). The current drive and its
// directory are the process's current directory as it was at the start; every other drive's
// current directory is the one Windows keeps for it (the root unless the process inherited
// another). A current directory with no drive letter (a network path) is on no drive.
//
// The system's names are bytes; Windows names are UTF-16. The current directory is reported in
// UTF-8, its letters a to z in upper case, and a full path whose leading names are those of
// its drive's current directory (a name below it, or one reached through "..") leads straight
// back to the real directories, whatever the case and the characters of their names. The
// names after those come from the settings file: read as UTF-8 when they are valid UTF-8,
// else in the console's code page, or the OEM code page without a console, as a DOS file or
// `echo` in cmd writes them.

#include <optional>
#include <string>
#include <string_view>

namespace host::win32 {

// The drive letter of a current directory that lies on no drive.
inline constexpr char kNoDrive = '@';

class Drives {
 public:
  Drives();

  char current_drive() const { return current_drive_; }
  std::optional<std::string> current_directory(char drive) const;
  // The Windows path of a full path ("C:\DIR\NAME"); nothing when its drive does not exist.
  std::optional<std::wstring> windows_path(std::string_view full_path) const;

 private:
  char current_drive_ = kNoDrive;
  std::wstring working_directory_;  // the real current directory, "C:\Dir" or "C:\"
  std::string current_;             // its form below the root, as current_directory gives it
};

// Whether Windows has a root directory for the drive letter.
bool drive_exists(char drive);

// The wide form of a name's bytes: UTF-8 when they are valid UTF-8, else the console's code
// page (the OEM code page without a console).
std::wstring wide_name(std::string_view bytes);

// The UTF-8 bytes of a Windows name.
std::string utf8_name(std::wstring_view name);

}  // namespace host::win32
