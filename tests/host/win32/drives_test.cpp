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
    // The bytes of a UTF-8 character outside ASCII are 0x80 and above, so none of them falls
    // between a and z and such letters keep their case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return form;
}

// Makes `name` inside the scratch directory the current directory while the test runs.
class Win32Drives : public ::testing::Test {
 protected:
  // Called before the test makes its host, so that the host starts in the new directory.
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
  // Clearing bit 0x20 makes an ASCII letter upper case: c is 0x63 and becomes 0x43, while C stays
  // as it is.
  EXPECT_EQ(windows->current_drive(), static_cast<char>(letter & ~0x20));
  EXPECT_EQ(windows->current_directory(windows->current_drive()), dos_form(here));
  // Guards the comparison above, whose expected value comes from the helper in this file: the
  // directory entered must really be part of it.
  EXPECT_NE(dos_form(here).find("MIXED CASE.DIR"), std::string::npos);
}

TEST_F(Win32Drives, TheCurrentDirectoryLeadsBackToItselfWhateverItsNames) {
  // The name has blanks and letters outside ASCII, so its DOS form differs from the real name in
  // the ASCII letters alone and must still lead to the directory on disk.
  enter(L"Gr\u00fc\u00dfe und mehr");
  dir.write(std::filesystem::path(L"Gr\u00fc\u00dfe und mehr") / "KOSLAN.CFG", "NEW\r\n");
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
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
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // Without a backslash after the colon the name starts from that drive's current directory, which
  // a missing drive does not have.
  const std::string relative = std::string(1, letter) + ":X.TXT";
  EXPECT_EQ(support::error_raised_by([&] { channels.open(relative, 1, Direction::reading); }), 68);
}

TEST_F(Win32Drives, AnotherDriveIsAtTheDirectoryWindowsKeepsForItElseAtItsRoot) {
  const char current = host::win32::make_win32_host()->current_drive();
  char other = '\0';
  // Takes the first letter from C on that exists and is not the current drive; the loop ends as
  // soon as one is found.
  for (char letter = 'C'; letter <= 'Z' && other == '\0'; ++letter) {
    if (letter != current && host::win32::drive_exists(letter)) other = letter;
  }
  if (other == '\0') GTEST_SKIP() << "no drive besides the current one";
  // Windows keeps the current directory of a drive in an environment variable named after it, such
  // as =D: for drive D. Setting it here stands for a change of directory on that drive, and a null
  // value removes it.
  const std::wstring variable = std::wstring(L"=") + static_cast<wchar_t>(other) + L":";
  ::SetEnvironmentVariableW(variable.c_str(), nullptr);
  // With the variable removed the drive is at its root, which is the empty string and not nullopt,
  // the answer for a drive that does not exist.
  EXPECT_EQ(host::win32::make_win32_host()->current_directory(other), "");
  const std::wstring kept = std::wstring(1, static_cast<wchar_t>(other)) + L":\\Some\\Where";
  ::SetEnvironmentVariableW(variable.c_str(), kept.c_str());
  // D:\Some\Where loses its first three characters and goes upper case. A new host is made after
  // the variable changes, so the test does not depend on when a host reads it.
  EXPECT_EQ(host::win32::make_win32_host()->current_directory(other), "SOME\\WHERE");
  ::SetEnvironmentVariableW(variable.c_str(), nullptr);
}

// Whether the code page the host reads a name in that is no valid UTF-8 (the console's, else
// the OEM one) has E with acute accent at 0x90, as the DOS code pages 437 and 850 have.
bool oem_e_acute_at_0x90() {
  const UINT console = ::GetConsoleOutputCP();
  // GetConsoleOutputCP gives 0 when there is no console. UTF-8 is passed over as well, because the
  // names in question are no valid UTF-8; both cases fall back to the OEM code page.
  const UINT code_page = console != 0 && console != CP_UTF8 ? console : CP_OEMCP;
  wchar_t wide = 0;
  // The result must be one character and the right one, so a code page with another letter at 0x90
  // makes the tests below skip.
  return ::MultiByteToWideChar(code_page, 0, "\x90", 1, &wide, 1) == 1 && wide == L'\u00c9';
}

// A name from KOSLAN.CFG, opened from the current directory MÜLLER\SUB, below which the
// files CAFÉ.TXT (in SUB and beside it) hold "NEW" and "OLD".
struct NameCase {
  const char* name;
  const char* given;  // the name's bytes as KOSLAN.CFG holds them
  const char* read;   // the first line read, or nothing when the open fails
  int error;          // the error of the open, 0 when it opens
};

class Win32SettingsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(Win32SettingsNames, AreReadAsUtf8ElseInTheConsoleCodePageBelowTheRealDirectories) {
  const NameCase& row = GetParam();
  if (!oem_e_acute_at_0x90()) GTEST_SKIP() << "the console's code page has no E acute at 0x90";
  ScratchDir dir;
  const std::filesystem::path sub = dir / L"M\u00dcLLER" / L"SUB";
  std::filesystem::create_directories(sub);
  dir.write(std::filesystem::path(L"M\u00dcLLER") / L"SUB" / L"CAF\u00c9.TXT", "NEW\r\n");
  dir.write(std::filesystem::path(L"M\u00dcLLER") / L"CAF\u00c9.TXT", "OLD\r\n");
  std::filesystem::current_path(sub);
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // When the open raises, the two steps after it are skipped, so the empty text in the rows that
  // expect an error is not compared with anything.
  const int error = support::error_raised_by([&] {
    channels.open(row.given, 1, Direction::reading);
    EXPECT_EQ(text_file::read_line(channels, 1, store), row.read);
    channels.close(1);
  });
  EXPECT_EQ(error, row.error);
}

// É is C3 89 in UTF-8. A lone 90 is no valid UTF-8 and falls back to the code page, where it is É
// too. C9 followed by a dot is no valid UTF-8 either, and É sits at 90 in that code page, so the
// last row finds no file and gives 53. The row from the root gives 53 because the backslash leaves
// the current directory out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Win32SettingsNames,
    ::testing::Values(NameCase{"utf8_here", "CAF\xc3\x89.TXT", "NEW", 0},
                      NameCase{"utf8_through_dot_dot", "..\\CAF\xc3\x89.TXT", "OLD", 0},
                      NameCase{"oem_here", "CAF\x90.TXT", "NEW", 0},
                      NameCase{"oem_through_dot_dot", "..\\CAF\x90.TXT", "OLD", 0},
                      NameCase{"oem_back_through_sub", "..\\SUB\\CAF\x90.TXT", "NEW", 0},
                      NameCase{"oem_from_the_root", "\\CAF\x90.TXT", "", 53},
                      NameCase{"ansi_is_no_longer_read", "..\\CAF\xc9.TXT", "", 53}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32Drives, NamesThroughAnotherDrivesCurrentDirectoryKeepItsRealNames) {
  if (!oem_e_acute_at_0x90()) GTEST_SKIP() << "the console's code page has no E acute at 0x90";
  // The drive of the scratch directory, in upper case so that it compares with the letters of the
  // loop and fits the variable's name.
  const wchar_t here = static_cast<wchar_t>(dir.path().wstring()[0] & ~0x20);
  wchar_t other = 0;
  for (wchar_t letter = L'C'; letter <= L'Z' && other == 0; ++letter) {
    if (letter != here && host::win32::drive_exists(static_cast<char>(letter))) other = letter;
  }
  if (other == 0) GTEST_SKIP() << "no drive besides the one of the temporary directory";
  const std::filesystem::path sub = dir / L"M\u00dcLLER" / L"SUB";
  std::filesystem::create_directories(sub);
  dir.write(std::filesystem::path(L"M\u00dcLLER") / L"CAF\u00c9.TXT", "OLD\r\n");
  // Started on the other drive, with Windows keeping MÜLLER\SUB as this drive's directory.
  std::filesystem::current_path(std::wstring{other, L':', L'\\'});
  const std::wstring variable{L'=', here, L':'};
  ::SetEnvironmentVariableW(variable.c_str(), sub.wstring().c_str());
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // For drive C this is C:..\CAFÉ.TXT: it starts at the directory kept for C, MÜLLER\SUB, and goes
  // up to MÜLLER, where the file holds OLD. The Ü on the way must come from the real directory
  // name, while the É comes from the code page.
  const std::string name = std::string(1, static_cast<char>(here)) + ":..\\CAF\x90.TXT";
  const int error = support::error_raised_by([&] {
    channels.open(name, 1, Direction::reading);
    EXPECT_EQ(text_file::read_line(channels, 1, store), "OLD");
    channels.close(1);
  });
  ::SetEnvironmentVariableW(variable.c_str(), nullptr);
  EXPECT_EQ(error, 0);
}

TEST_F(Win32Drives, NamesThatAreNoValidUtf8AreCreatedInTheConsoleCodePage) {
  if (!oem_e_acute_at_0x90()) GTEST_SKIP() << "the console's code page has no E acute at 0x90";
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  // C3 A9 is valid UTF-8 for é, so the code page plays no part in this name.
  const host::Result<host::Handle> utf8 =
      windows->create(dir.full_path("") + "NEU-\xc3\xa9.TXT", std::nullopt);
  ASSERT_TRUE(utf8.ok()) << win32_test::describe(utf8.fault);
  windows->close(utf8.value);
  EXPECT_TRUE(dir.exists(L"NEU-\u00e9.TXT")) << dir.listing();
  // 90 cannot stand alone in UTF-8, so the name is read in the code page, where it is É.
  const host::Result<host::Handle> oem =
      windows->create(dir.full_path("") + "ALT-\x90.TXT", std::nullopt);
  ASSERT_TRUE(oem.ok()) << win32_test::describe(oem.fault);
  windows->close(oem.value);
  EXPECT_TRUE(dir.exists(L"ALT-\u00c9.TXT")) << dir.listing();
}

TEST_F(Win32Drives, BothSlashesSeparateTheComponentsOfAPath) {
  std::filesystem::create_directory(dir / "SUB");
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // The relative name lands in the scratch directory without a call of enter, since dir already
  // made that the current directory.
  channels.open("sub/new.txt", 3, Direction::writing);
  channels.close(3);
  EXPECT_TRUE(dir.exists(std::filesystem::path("SUB") / "NEW.TXT"));
}

}  // namespace
