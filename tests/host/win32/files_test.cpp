// Files on Windows itself, through the Windows host and through the channels above it.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/win32/win32_host.h"
#include "patch/text_file.h"
#include "runtime/channels.h"
#include "scratch_dir.h"
#include "support/raised.h"
#include "support/row_name.h"
#include "win32_test.h"

namespace {

using host::Access;
using host::Critical;
using host::DosError;
using host::ErrorCause;
using host::Fault;
using runtime::Direction;
using win32_test::describe;
using win32_test::HeldOpen;
using win32_test::ScratchDir;

// Runs file operations against real files, through the host, whose results carry a fault, and
// through runtime::Channels, whose failures are raised as error numbers. Plain Win32 calls play
// the other program that holds, locks, cuts or renames a file. The scratch directory is made
// before the host, because relative names such as TARGET.TXT start from it. The printer and serial
// cases set an environment variable that maps the port to a path, and do so before they make their
// host.
class Win32Files : public ::testing::Test {
 protected:
  // Reads from the handle's present position until a read gives 0 bytes, which is the end of the
  // file. A failed read is reported and ends the loop too, so a lasting fault cannot keep it
  // running.
  std::string read_all(host::Handle h) {
    std::string bytes;
    char buffer[512];
    for (;;) {
      const host::Result<std::size_t> got = windows->read(h, buffer);
      EXPECT_TRUE(got.ok()) << describe(got.fault);
      if (!got.ok() || got.value == 0) return bytes;
      bytes.append(buffer, got.value);
    }
  }

  ScratchDir dir;  // the current directory before the host is made
  // Declared after dir, so it is made once the scratch directory is current and destroyed before
  // that directory object.
  std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
};

TEST_F(Win32Files, AFileIsCreatedWrittenCutAtItsPositionAndReadBack) {
  const host::Result<host::Handle> created =
      windows->create(dir.full_path("NEW.TXT"), std::nullopt);
  ASSERT_TRUE(created.ok()) << describe(created.fault);
  EXPECT_EQ(windows->write(created.value, std::string_view("abcdef")).value, 6u);
  // What close returns tests false when the file was closed without a fault.
  EXPECT_FALSE(windows->close(created.value));
  EXPECT_EQ(dir.read("NEW.TXT"), "abcdef");

  const host::Result<host::Handle> writing =
      windows->open(dir.full_path("NEW.TXT"), Access::write_only);
  ASSERT_TRUE(writing.ok()) << describe(writing.fault);
  EXPECT_EQ(windows->write(writing.value, std::string_view("XY")).value, 2u);
  EXPECT_EQ(dir.read("NEW.TXT"), "XYcdef");  // opening for writing empties nothing
  // Writing no bytes cuts the file at the handle's position, as in DOS. The two bytes XY left the
  // position at 2, so XYcdef becomes XY.
  EXPECT_TRUE(windows->write(writing.value, {}).ok());
  EXPECT_FALSE(windows->close(writing.value));

  const host::Result<host::Handle> reading =
      windows->open(dir.full_path("NEW.TXT"), Access::read_only);
  ASSERT_TRUE(reading.ok()) << describe(reading.fault);
  EXPECT_FALSE(windows->device_info(reading.value).character_device);
  EXPECT_EQ(read_all(reading.value), "XY");
  EXPECT_FALSE(windows->close(reading.value));
}

// A file that appears under the name before the creation is neither emptied nor opened.
// The end of a file is where its data ends, also when another program cuts it while it is read;
// only an end before the size, with the file unchanged, is a fault (host/shared/file_end.h).
TEST_F(Win32Files, AFileCutByAnotherProgramWhileItIsReadEndsWhereItsDataEnds) {
  dir.write("CUT.TXT", std::string(1500, 'x'));
  const host::Result<host::Handle> opened =
      windows->open(dir.full_path("CUT.TXT"), Access::read_only);
  ASSERT_TRUE(opened.ok()) << describe(opened.fault);
  char buffer[512];
  // Leaves the position at 512 of 1500 bytes, so the cut below falls behind what has been read.
  ASSERT_EQ(windows->read(opened.value, buffer).value, 512u);
  {
    // Shares reading, writing and deleting, because Windows refuses an opening that does not share
    // the access an open handle already has.
    const HeldOpen other(dir / "CUT.TXT", GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    LARGE_INTEGER at{};
    // The file now ends at 600, and 600 - 512 = 88 bytes are left for read_all. The end then has
    // to come as a read of 0 bytes and not as a fault.
    at.QuadPart = 600;
    ASSERT_TRUE(::SetFilePointerEx(other.get(), at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(other.get()));
  }
  EXPECT_EQ(read_all(opened.value), std::string(88, 'x'));
  EXPECT_FALSE(windows->close(opened.value));
}

TEST_F(Win32Files, CreatingNeverEmptiesAnExistingFile) {
  dir.write("OLD.TXT", "old bytes");
  const host::Result<host::Handle> created =
      windows->create(dir.full_path("OLD.TXT"), std::nullopt);
  // The name is taken, so create has to fail; emptying the file and reporting success would lose
  // the old bytes.
  EXPECT_FALSE(created.ok());
  EXPECT_EQ(dir.read("OLD.TXT"), "old bytes");
}

// What Windows answers an opening, as the DOS error or condition the system expects of it.
struct OpenCase {
  const char* name;
  // Runs before the host is made and before the file is held open, so it can still create and
  // write the file.
  std::function<void(const ScratchDir&)> prepare;
  std::string path;  // below the scratch directory; "?:" stands for a drive that does not exist
  Access access;
  bool held_elsewhere;  // another program holds the file open without sharing it
  Fault fault;
};

class Win32OpenFailure : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Win32OpenFailure, GivesTheDosErrorOfWindowsOwnError) {
  const OpenCase& c = GetParam();
  ScratchDir dir;
  c.prepare(dir);
  std::string path = dir.full_path(c.path);
  if (c.path.starts_with("?:")) {
    const char letter = win32_test::missing_drive();
    if (letter == '\0') GTEST_SKIP() << "every drive letter is in use";
    // Keeps the rest from the colon on: with Q free, ?:\X.TXT becomes Q:\X.TXT.
    path = std::string(1, letter) + c.path.substr(1);
  }
  // A pointer, so that the rows that need no other program hold nothing. It lives to the end of
  // the test and so keeps the file held during the opening.
  std::unique_ptr<HeldOpen> held;
  if (c.held_elsewhere) held = std::make_unique<HeldOpen>(dir / c.path, GENERIC_READ, 0);
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  const host::Result<host::Handle> opened = windows->open(path, c.access);
  // Faults are compared by their descriptions, which makes a mismatch readable. The description of
  // an opening that succeeds must differ from the one expected as well.
  EXPECT_EQ(describe(opened.fault), describe(c.fault)) << path;
  if (opened.ok()) windows->close(opened.value);
}

const auto nothing = [](const ScratchDir&) {};

// A missing last name is file_not_found, while a missing or unusable name before it is
// path_not_found. A directory, a read-only file and a held file all give access_denied; the cause
// sharing_violation tells the held one apart, and the channels turn that into 70 where a directory
// gives 75.
INSTANTIATE_TEST_SUITE_P(
    Cases, Win32OpenFailure,
    ::testing::Values(
        OpenCase{"MissingFile", nothing, "MISSING.TXT", Access::read_only, false,
                 Fault::dos(DosError::file_not_found)},
        OpenCase{"MissingDirectory", nothing, "NODIR\\X.TXT", Access::read_only, false,
                 Fault::dos(DosError::path_not_found)},
        OpenCase{"AFileAsADirectory", [](const ScratchDir& d) { d.write("PLAIN", "x"); },
                 "PLAIN\\X", Access::read_only, false, Fault::dos(DosError::path_not_found)},
        OpenCase{"ADirectory",
                 [](const ScratchDir& d) { std::filesystem::create_directory(d / "SUB"); }, "SUB",
                 Access::read_only, false, Fault::dos(DosError::access_denied)},
        OpenCase{"HeldWithoutSharingForReading",
                 [](const ScratchDir& d) { d.write("HELD.TXT", "x"); }, "HELD.TXT",
                 Access::read_only, true,
                 Fault::dos(DosError::access_denied, ErrorCause::sharing_violation)},
        OpenCase{"HeldWithoutSharingForWriting",
                 [](const ScratchDir& d) { d.write("HELD.TXT", "x"); }, "HELD.TXT",
                 Access::write_only, true,
                 Fault::dos(DosError::access_denied, ErrorCause::sharing_violation)},
        OpenCase{"AReadOnlyFileForWriting",
                 [](const ScratchDir& d) {
                   // Written before the attribute is set, since a read-only file cannot be opened
                   // for writing.
                   d.write("RO.TXT", "x");
                   ::SetFileAttributesW((d / "RO.TXT").c_str(), FILE_ATTRIBUTE_READONLY);
                 },
                 "RO.TXT", Access::write_only, false, Fault::dos(DosError::access_denied)},
        OpenCase{"ADriveThatDoesNotExist", nothing, "?:\\X.TXT", Access::read_only, false,
                 Fault::critical_error(Critical::unknown_unit, false)}),
    support::RowName<&OpenCase::name>{});

TEST_F(Win32Files, AReadOfARegionLockedByAnotherProgramIsALockViolation) {
  if (win32_test::under_wine()) GTEST_SKIP() << "Wine does not hold reads to byte-range locks";
  dir.write("LOCKED.TXT", std::string(100, 'x'));
  // Shares reading and writing, so that the host's opening succeeds and the lock is met at the
  // read.
  const HeldOpen other(dir / "LOCKED.TXT", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE);
  OVERLAPPED at{};
  // Locks the 100 bytes from offset 0, the whole file. An exclusive lock keeps other handles from
  // reading the range as well as from writing it.
  ASSERT_TRUE(::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 100, 0, &at));
  const host::Result<host::Handle> reading =
      windows->open(dir.full_path("LOCKED.TXT"), Access::read_only);
  ASSERT_TRUE(reading.ok()) << describe(reading.fault);
  char buffer[512];
  const host::Result<std::size_t> got = windows->read(reading.value, buffer);
  EXPECT_EQ(describe(got.fault),
            describe(Fault::dos(DosError::access_denied, ErrorCause::lock_violation)));
  windows->close(reading.value);
  ::UnlockFileEx(other.get(), 0, 100, 0, &at);
}

TEST_F(Win32Files, WindowsErrorsGiveThePathAndFileErrorNumbers) {
  dir.write("plain", "x");
  dir.write("held", "x");
  std::filesystem::create_directory(dir / "sub");
  // Held with no sharing to the end of the test, for the reading and for the writing attempt.
  const HeldOpen held(dir / "held", GENERIC_READ, 0);
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  const char letter = win32_test::missing_drive();
  // With no free letter this name begins with a NUL character; the loop below then passes the row
  // over.
  const std::string no_drive = std::string(1, letter) + ":\\X";
  // A missing file is 53, a missing directory or a plain file used as one is 76, a directory
  // opened as a file is 75, a file held elsewhere is 70 and a missing drive is 68.
  const std::pair<std::string, int> reading[] = {{"missing.txt", 53}, {"nodir\\x", 76},
                                                 {"plain\\x", 76},    {"sub", 75},
                                                 {"held", 70},        {no_drive, 68}};
  for (const auto& [name, error] : reading) {
    if (name == no_drive && letter == '\0') continue;
    // The same channel number serves for the whole table, so an opening that fails must leave it
    // free for the next.
    EXPECT_EQ(support::error_raised_by([&] { channels.open(name, 1, Direction::reading); }), error)
        << name;
  }
  EXPECT_EQ(support::error_raised_by([&] { channels.open("nodir\\x", 3, Direction::writing); }),
            76);
  EXPECT_EQ(support::error_raised_by([&] { channels.open("held", 3, Direction::writing); }), 70);
  // A failed opening for writing must not create the missing directory on the way.
  EXPECT_FALSE(dir.exists("nodir"));
}

// A virus scanner or an indexer that looks at a file just closed may hold it a moment without
// letting others write or read it: the opening waits for it, about a second at most.
TEST_F(Win32Files, AFileAProgramHoldsForAMomentIsOpenedOnceItIsLetGo) {
  dir.write("TARGET.TXT", "old bytes\r\n");
  for (const Access access : {Access::read_only, Access::write_only}) {
    // An optional lets the other thread close the handle at a chosen moment, while this one waits
    // inside the opening.
    std::optional<HeldOpen> scanner;
    // Taken before the thread starts, so the hold is in place when the 150 ms begin to run. They
    // are well below the second that the opening may wait.
    scanner.emplace(dir / "TARGET.TXT", GENERIC_READ, 0);
    std::thread done([&] {
      ::Sleep(150);
      scanner.reset();
    });
    const host::Result<host::Handle> opened = windows->open(dir.full_path("TARGET.TXT"), access);
    // Joined before the result is looked at and before scanner goes out of scope, since the thread
    // works on it by reference.
    done.join();
    EXPECT_TRUE(opened.ok()) << describe(opened.fault);
    if (opened.ok()) {
      EXPECT_FALSE(windows->close(opened.value));
    }
  }
}

// The file written must be the file read: one that an editor saved over the name in between is
// neither opened for writing nor emptied. Once read, the new file under the name is written.
TEST_F(Win32Files, AFileThatTookTheNameOfTheFileReadIsNotOpenedForWriting) {
  dir.write("TARGET.TXT", "old bytes\r\n");
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // Opening the file for reading is what makes it the file read; the later opening for writing is
  // measured against it, even though the channel is closed by then.
  channels.open("TARGET.TXT", 1, Direction::reading);
  channels.close(1);
  // Written under a name of its own and then moved, so TARGET.TXT becomes a different file and not
  // the same one with new bytes.
  dir.write("SAVED.TMP", "editor's bytes\r\n");
  // The editor keeps the old file as a backup (the file read stays known, so it cannot simply
  // be replaced while the run is between its steps) and puts its own under the name.
  ASSERT_TRUE(::MoveFileW((dir / "TARGET.TXT").c_str(), (dir / "TARGET.BAK").c_str()));
  ASSERT_TRUE(::MoveFileW((dir / "SAVED.TMP").c_str(), (dir / "TARGET.TXT").c_str()));

  // The error is 70, the number that a file held by another program gives, although nobody holds
  // this one.
  EXPECT_EQ(support::error_raised_by([&] { channels.open("TARGET.TXT", 3, Direction::writing); }),
            70);
  // Both contents are checked: the new file was not emptied by the attempt, and the old one did
  // not change under its new name.
  EXPECT_EQ(dir.read("TARGET.TXT"), "editor's bytes\r\n");
  EXPECT_EQ(dir.read("TARGET.BAK"), "old bytes\r\n");

  channels.open("TARGET.TXT", 1, Direction::reading);
  channels.close(1);
  // 0 means that nothing was raised. The channel stays open after the lambda and is closed below.
  EXPECT_EQ(support::error_raised_by([&] { channels.open("TARGET.TXT", 3, Direction::writing); }),
            0);
  channels.close(3);
}

TEST_F(Win32Files, TheNullDeviceIsACharacterDeviceWithNoData) {
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  channels.open("NUL", 1, Direction::reading);
  EXPECT_TRUE(channels.get(1).character_device());
  // The opening succeeds, and the missing data shows at the first read as 62.
  EXPECT_EQ(support::error_raised_by([&] { text_file::read_line(channels, 1, store); }), 62);
  channels.close(1);
}

TEST_F(Win32Files, StandardStreamsThatAreNoConsoleDoNotCountAsTheConsole) {
  DWORD mode = 0;
  // GetConsoleMode succeeds on a console handle alone, so one success is enough to show that the
  // expectations below do not apply.
  if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
      ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode)) {
    GTEST_SKIP() << "a standard stream is the console";
  }
  EXPECT_FALSE(windows->device_info(host::kStdIn).console_input);
  EXPECT_FALSE(windows->device_info(host::kStdOut).console_output);
}

// The printer ports on Windows itself: a plain file mapped by KOSLAN_LPTn receives the print.
class Win32Printer : public ::testing::Test {
 protected:
  // The file does not exist yet, so opening the port has to create it. The tests make their hosts
  // in their bodies and therefore after this.
  void SetUp() override { ::SetEnvironmentVariableW(L"KOSLAN_LPT1", (dir / "printed").c_str()); }
  // The variable belongs to the process, so leaving it set would map the port for later tests too.
  void TearDown() override { ::SetEnvironmentVariableW(L"KOSLAN_LPT1", nullptr); }

  ScratchDir dir;
};

TEST_F(Win32Printer, AFileMappedToAPrinterPortReceivesTheLinesPrinted) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  channels.open("LPT1:", 3, Direction::writing);
  text_file::write_line(channels, 3, "first line");
  text_file::write_line(channels, 3, "second line");
  channels.close(3);
  EXPECT_EQ(dir.read("printed"), "first line\r\nsecond line\r\n");
  // A second print job follows the first, as on paper.
  channels.open("lpt1: bin ", 3, Direction::writing);
  text_file::write_line(channels, 3, "third");
  channels.close(3);
  // The second opening reaches the same file, although the device name is in lower case and has
  // text and blanks after its colon. The lines of the first job are still there, so opening the
  // port does not empty the file.
  EXPECT_EQ(dir.read("printed"), "first line\r\nsecond line\r\nthird\r\n");
}

TEST_F(Win32Printer, APrinterPortThatCannotBeOpenedIsUnavailable) {
  ::SetEnvironmentVariableW(L"KOSLAN_LPT1", (dir / "no-such-directory" / "printed").c_str());
  // Made after the variable is changed, so the host finds the path that cannot be opened in place
  // of the one from SetUp.
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // The error is 68 for the port as a device, and not the 76 that a file name with a missing
  // directory gives.
  EXPECT_EQ(support::error_raised_by([&] { channels.open("LPT1:", 3, Direction::writing); }), 68);
}

TEST(Win32Serial, APathThatIsNoSerialPortIsUnavailable) {
  ScratchDir dir;
  // The file exists, so the failure cannot come from a missing path; it has to come from the path
  // being no serial port.
  dir.write("not-a-port", "");
  ::SetEnvironmentVariableW(L"KOSLAN_COM1", (dir / "not-a-port").c_str());
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // Gives the same number as a printer port that cannot be opened, raised by the opening and not
  // by a later read.
  EXPECT_EQ(support::error_raised_by([&] { channels.open("COM1:", 1, Direction::reading); }), 68);
  ::SetEnvironmentVariableW(L"KOSLAN_COM1", nullptr);
}

}  // namespace
