// The console on Windows: how key events read as bytes, and what a process without a console
// (every run under Wine with redirected streams) sees of it. What a real console shows is
// tested through the simulated host (tests/runtime).
#include "host/win32/console.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/win32/win32_host.h"
#include "runtime/channels.h"
#include "scratch_dir.h"
#include "support/raised.h"
#include "support/row_name.h"

namespace {

using runtime::Direction;

// Compares the bytes made from key event records with a table, then runs a whole Windows host
// whose output is a file, and another in a process without a console. The output test reads its
// file back once the host and the redirection are gone. The test without a console skips itself
// when it finds one, as its expectations would not hold there.
struct KeyCase {
  const char* name;
  BOOL down;
  WORD repeat;
  WORD key;
  wchar_t character;
  DWORD state;
  // A std::string, since one row expects a single NUL byte, which a plain C string could not tell
  // from no bytes.
  std::string bytes;
};

class Win32KeyBytes : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Win32KeyBytes, ReadAsTheirBytes) {
  const KeyCase& c = GetParam();
  KEY_EVENT_RECORD key{};
  key.bKeyDown = c.down;
  key.wRepeatCount = c.repeat;
  key.wVirtualKeyCode = c.key;
  key.uChar.UnicodeChar = c.character;
  key.dwControlKeyState = c.state;
  EXPECT_EQ(host::win32::key_bytes(key), c.bytes);
}

// Windows reports AltGr as the right Alt key together with the left Ctrl key, so the Ctrl flag
// alone must not make an S the pause key.
INSTANTIATE_TEST_SUITE_P(
    Cases, Win32KeyBytes,
    ::testing::Values(
        KeyCase{"ALetter", TRUE, 1, 'A', L'a', 0, "a"},
        KeyCase{"ARelease", FALSE, 1, 'A', L'a', 0, ""},
        KeyCase{"AHeldKeyRepeats", TRUE, 3, 'A', L'a', 0, "aaa"},
        KeyCase{"CtrlSIsThePauseKey", TRUE, 1, 'S', 0x13, LEFT_CTRL_PRESSED, "\x13"},
        KeyCase{"PauseIsThePauseKey", TRUE, 1, VK_PAUSE, 0, 0, "\x13"},
        KeyCase{"AltGrSIsNoPauseKey", TRUE, 1, 'S', L's', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED,
                "s"},
        KeyCase{"ACursorKeyIsANul", TRUE, 1, VK_LEFT, 0, ENHANCED_KEY, std::string(1, '\0')},
        KeyCase{"ShiftIsNothing", TRUE, 1, VK_SHIFT, 0, SHIFT_PRESSED, ""},
        KeyCase{"CapsLockIsNothing", TRUE, 1, VK_CAPITAL, 0, 0, ""},
        KeyCase{"InsertIsNothing", TRUE, 1, VK_INSERT, 0, 0, ""},
        KeyCase{"CtrlBreakIsNoKeyItIsAControlEvent", TRUE, 1, VK_CANCEL, 0, LEFT_CTRL_PRESSED, ""},
        KeyCase{"EnterIsCr", TRUE, 1, VK_RETURN, L'\r', 0, "\r"}),
    support::RowName<&KeyCase::name>{});

// Standard output pointed at a file for the test, as a redirected run has it.
class RedirectedOutput {
 public:
  explicit RedirectedOutput(const std::filesystem::path& file)
      : saved_(::GetStdHandle(STD_OUTPUT_HANDLE)),
        file_(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                            nullptr)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, file_);
  }
  // Standard output gets its old handle back before the file is closed, so it does not name a
  // closed handle in between.
  ~RedirectedOutput() {
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    ::CloseHandle(file_);
  }
  // A copy would close the same file handle a second time.
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

 private:
  HANDLE saved_;
  HANDLE file_;
};

bool has_console() {
  // Asks for the console by name, since the standard handles may be redirected while the process
  // still has one.
  const HANDLE output =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // GetConsoleMode succeeds on console handles alone, so a CONOUT$ that opens but is no console
  // counts as none.
  const bool console = ::GetConsoleMode(output, &mode) != 0;
  ::CloseHandle(output);
  return console;
}

TEST(Win32Console, ReportBytesGoToStandardOutputUnchangedAndTheClearWritesNone) {
  win32_test::ScratchDir dir;
  {
    // Declared before the host, so the host is made with the file as standard output and destroyed
    // while the file is still open.
    const RedirectedOutput redirected(dir / "out");
    const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
    windows->clear_display();
    for (int byte = 0; byte < 256; ++byte) windows->write_console_byte(static_cast<char>(byte));
  }
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  // Comparing the whole file covers both claims: a line feed grown to CR LF or a byte put out by
  // the clear would make it longer than 256 bytes.
  EXPECT_EQ(dir.read("out"), every_byte);
}

TEST(Win32Console, WithoutAConsoleThereAreNoKeysNoScreenAndAFullWidth) {
  if (has_console()) GTEST_SKIP() << "this process has a console";
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  windows->install_keyboard_hook();
  EXPECT_FALSE(windows->next_key_event().has_value());
  EXPECT_EQ(windows->read_key(), std::nullopt);
  EXPECT_EQ(windows->screen_columns(), 80);
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  // The open itself must fail, for the keyboard as input and for the screen as output, with the
  // number that a missing drive gives too.
  EXPECT_EQ(support::error_raised_by([&] { channels.open("KYBD:", 1, Direction::reading); }), 68);
  EXPECT_EQ(support::error_raised_by([&] { channels.open("SCRN:", 3, Direction::writing); }), 68);
  windows->remove_keyboard_hook();
}

}  // namespace
