// Drive letters, current directories and names on Windows itself.
#include "host/win32/drives.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/win32/win32_host.h"
#include "patch/text_file.h"
#include "runtime/channels.h"
#include "scratch_dir.h"
#include "support/raised.h"
#include "win32_test.h"

namespace {

using runtime::Direction;
using win32_test::ScratchDir;

// The form the host gives a directory below its drive's root: UTF-8, a to z upper case.
std::string dos_form(const std::filesystem::path& directory) {
  std::string form = host::win32::utf8_name(directory.wstring().substr(3));
  for (char& c : form) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return form;
}

// Makes `name` inside the scratch directory the current directory while the test runs.
class Win32Drives : public ::testing::Test {
 protected:
  void enter(const std::wstring& name) {
    std::filesystem::create_directories(dir / name);
    std::filesystem::current_path(dir / name);
  }

  ScratchDir dir;
};

TEST_F(Win32Drives, TheCurrentDriveAndDirectoryAreTheProcessCurrentDirectoryInUpperCase) {
  enter(L"Mixed Case.dir");
  const std::filesystem::path here = std::filesystem::current_path();
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  const wchar_t letter = here.wstring()[0];
  EXPECT_EQ(windows->current_drive(), static_cast<char>(letter & ~0x20));
  EXPECT_EQ(windows->current_directory(windows->current_drive()), dos_form(here));
  EXPECT_NE(dos_form(here).find("MIXED CASE.DIR"), std::string::npos);
}

TEST_F(Win32Drives, TheCurrentDirectoryLeadsBackToItselfWhateverItsNames) {
  enter(L"Gr\u00fc\u00dfe und mehr");
  dir.write(std::filesystem::path(L"Gr\u00fc\u00dfe und mehr") / "KOSLAN.CFG", "NEW\r\n");
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Channels channels(*windows, store);
  channels.open("koslan.cfg", 2, Direction::reading);
  EXPECT_EQ(text_file::read_line(channels, 2, store), "NEW");
  channels.close(2);
}

TEST_F(Win32Drives, ADriveThatDoesNotExistHasNoCurrentDirectoryAndIsUnavailable) {
  const char letter = win32_test::missing_drive();
  if (letter == '\0') GTEST_SKIP() << "every drive letter is in use";
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  EXPECT_EQ(windows->current_directory(letter), std::nullopt);
  runtime::TextStore store;
  runtime::Channels channels(*windows, store);
  const std::string relative = std::string(1, letter) + ":X.TXT";
  EXPECT_EQ(support::error_raised_by([&] { channels.open(relative, 1, Direction::reading); }), 68);
}

TEST_F(Win32Drives, AnotherDriveIsAtTheDirectoryWindowsKeepsForItElseAtItsRoot) {
  const char current = host::win32::make_win32_host()->current_drive();
  char other = '\0';
  for (char letter = 'C'; letter <= 'Z' && other == '\0'; ++letter) {
    if (letter != current && host::win32::drive_exists(letter)) other = letter;
  }
  if (other == '\0') GTEST_SKIP() << "no drive besides the current one";
  const std::wstring variable = std::wstring(L"=") + static_cast<wchar_t>(other) + L":";
  ::SetEnvironmentVariableW(variable.c_str(), nullptr);
  EXPECT_EQ(host::win32::make_win32_host()->current_directory(other), "");
  const std::wstring kept = std::wstring(1, static_cast<wchar_t>(other)) + L":\\Some\\Where";
  ::SetEnvironmentVariableW(variable.c_str(), kept.c_str());
  EXPECT_EQ(host::win32::make_win32_host()->current_directory(other), "SOME\\WHERE");
  ::SetEnvironmentVariableW(variable.c_str(), nullptr);
}

TEST_F(Win32Drives, NamesAreUtf8WhereTheyAreValidUtf8AndElseInTheAnsiCodePage) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  const host::Result<host::Handle> utf8 = windows->create(dir.full_path("") + "NEU-\xc3\xa9.TXT");
  ASSERT_TRUE(utf8.ok()) << win32_test::describe(utf8.fault);
  windows->close(utf8.value);
  EXPECT_TRUE(dir.exists(L"NEU-\u00e9.TXT")) << dir.listing();

  const host::Result<host::Handle> ansi = windows->create(dir.full_path("") + "ALT-\xe9.TXT");
  ASSERT_TRUE(ansi.ok()) << win32_test::describe(ansi.fault);
  windows->close(ansi.value);
  wchar_t in_ansi = 0;
  ASSERT_EQ(::MultiByteToWideChar(CP_ACP, 0, "\xe9", 1, &in_ansi, 1), 1);
  EXPECT_TRUE(dir.exists(std::wstring(L"ALT-") + in_ansi + L".TXT")) << dir.listing();
}

TEST_F(Win32Drives, BothSlashesSeparateTheComponentsOfAPath) {
  std::filesystem::create_directory(dir / "SUB");
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Channels channels(*windows, store);
  channels.open("sub/new.txt", 3, Direction::writing);
  channels.close(3);
  EXPECT_TRUE(dir.exists(std::filesystem::path("SUB") / "NEW.TXT"));
}

}  // namespace
