// The replacement of a target while other programs (an indexer, a virus scanner) open the
// files at the worst moments, and while the console is being closed: the Windows calls of the
// replacement go through a table that these tests stand in, as another program would.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/win32/ctrl_events.h"
#include "host/win32/replacement.h"
#include "host/win32/win32_host.h"
#include "runtime/channels.h"
#include "runtime/text_store.h"
#include "scratch_dir.h"
#include "win32_test.h"

namespace {

using host::Access;
using host::win32::CtrlEvents;
using host::win32::ReplacementCalls;
using win32_test::describe;
using win32_test::HeldOpen;
using win32_test::ScratchDir;

// What the tests' stand-ins saw and left, shared with the plain functions the table holds.
std::vector<std::wstring> g_calls;
HANDLE g_scanner = INVALID_HANDLE_VALUE;
HANDLE g_inside = nullptr;  // set when a replacement is inside ReplaceFileW
HANDLE g_let_go = nullptr;  // set to let it go on
std::atomic<int> g_refusals{0};

std::wstring name_of(HANDLE h) {
  wchar_t buffer[MAX_PATH * 2];
  const DWORD length = ::GetFinalPathNameByHandleW(h, buffer, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= MAX_PATH * 2) return L"?";
  std::wstring path(buffer, length);
  return path.substr(path.rfind(L'\\') + 1);
}

// A scanner that opens the new target as soon as it is in place, letting nobody write it.
BOOL WINAPI replace_then_scan(LPCWSTR target, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                              LPVOID exclude, LPVOID reserved) {
  const BOOL replaced = ::ReplaceFileW(target, replacement, backup, flags, exclude, reserved);
  const DWORD error = ::GetLastError();
  if (replaced) {
    g_scanner =
        ::CreateFileW(target, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ::SetLastError(error);
  return replaced;
}

BOOL WINAPI recorded_flush(HANDLE h) {
  g_calls.push_back(L"flush " + name_of(h));
  return ::FlushFileBuffers(h);
}

BOOL WINAPI recorded_replace(LPCWSTR target, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                             LPVOID exclude, LPVOID reserved) {
  g_calls.push_back(L"replace");
  return ::ReplaceFileW(target, replacement, backup, flags, exclude, reserved);
}

// A file system that cannot replace files.
BOOL WINAPI unsupported_replace(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// Another program that holds the target for the first three attempts.
BOOL WINAPI refused_three_times(LPCWSTR target, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                                LPVOID exclude, LPVOID reserved) {
  if (++g_refusals <= 3) {
    ::SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
    return FALSE;
  }
  return ::ReplaceFileW(target, replacement, backup, flags, exclude, reserved);
}

// A refusal that Windows gives without its cause, every time.
BOOL WINAPI always_unable_to_remove(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  ::SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
  return FALSE;
}

void no_wait(DWORD) {}

// An editor that saves the target as editors do: its new file written beside it, then renamed
// over it.
void editor_saves(const std::wstring& target) {
  const std::wstring saved = target + L".SAV";
  const HANDLE h =
      ::CreateFileW(saved.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  ::WriteFile(h, "editor's bytes\r\n", 16, &put, nullptr);
  ::CloseHandle(h);
  ::MoveFileExW(saved.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The editor saves at the very moment the replacement is made.
BOOL WINAPI saved_at_once(LPCWSTR target, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                          LPVOID exclude, LPVOID reserved) {
  if (g_refusals++ == 0) editor_saves(target);
  return ::ReplaceFileW(target, replacement, backup, flags, exclude, reserved);
}

// The same on a file system that cannot replace files.
BOOL WINAPI saved_then_unsupported(LPCWSTR target, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  if (g_refusals++ == 0) editor_saves(target);
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// A replacement held inside ReplaceFileW until the test lets it go.
BOOL WINAPI held_replace(LPCWSTR target, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                         LPVOID exclude, LPVOID reserved) {
  ::SetEvent(g_inside);
  ::WaitForSingleObject(g_let_go, INFINITE);
  return ::ReplaceFileW(target, replacement, backup, flags, exclude, reserved);
}

class Win32ReplacementHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("TARGET.TXT", "old bytes\r\n");
    g_calls.clear();
    g_refusals = 0;
  }
  void TearDown() override {
    ReplacementCalls::of_windows() = ReplacementCalls{};
    if (g_scanner != INVALID_HANDLE_VALUE) ::CloseHandle(g_scanner);
    g_scanner = INVALID_HANDLE_VALUE;
  }

  // The target opened for writing, a replacement begun for it and written, the target closed:
  // what the run has done when it commits.
  host::Handle written(std::string_view bytes) {
    const host::Result<host::Handle> opened =
        windows->open(dir.full_path("TARGET.TXT"), Access::write_only);
    EXPECT_TRUE(opened.ok()) << describe(opened.fault);
    const host::Result<std::optional<host::Handle>> begun =
        windows->begin_replacement(opened.value);
    EXPECT_TRUE(begun.ok() && begun.value.has_value()) << describe(begun.fault);
    const host::Handle replacement = begun.value.value_or(-1);
    EXPECT_TRUE(windows->write(replacement, {}).ok());
    EXPECT_EQ(windows->write(replacement, bytes).value, bytes.size());
    EXPECT_FALSE(windows->close(opened.value));
    return replacement;
  }

  ScratchDir dir;
  std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
};

TEST_F(Win32ReplacementHeld, AScannerOpeningTheNewTargetAtOnceLeavesTheReplacementASuccess) {
  ReplacementCalls::of_windows().replace_file = replace_then_scan;
  const host::Handle replacement = written("new bytes\r\n");
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_FALSE(committed) << describe(committed);
  EXPECT_NE(g_scanner, INVALID_HANDLE_VALUE) << "the scanner could not open the new target";
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, TheNewFileIsFlushedBeforeItsReplacementAndTheDirectoryAfter) {
  ReplacementCalls::of_windows().replace_file = recorded_replace;
  ReplacementCalls::of_windows().flush = recorded_flush;
  const host::Handle replacement = written("new bytes\r\n");
  const std::wstring directory = dir.path().filename().wstring();
  EXPECT_FALSE(windows->commit_replacement(replacement));
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].substr(0, 14), L"flush .KOSLAN-");
  EXPECT_EQ(g_calls[1], L"replace");
  EXPECT_EQ(g_calls[2], L"flush " + directory);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
}

TEST_F(Win32ReplacementHeld, WhereTheFileSystemCannotReplaceFilesOneRenameTakesThePlace) {
  ReplacementCalls::of_windows().replace_file = unsupported_replace;
  ReplacementCalls::of_windows().flush = recorded_flush;
  const host::Handle replacement = written("new bytes\r\n");
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_FALSE(committed) << describe(committed);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.back(), L"flush " + dir.path().filename().wstring());
}

TEST_F(Win32ReplacementHeld, AProgramHoldingTheTargetForAMomentIsWaitedFor) {
  ReplacementCalls::of_windows().replace_file = refused_three_times;
  const host::Handle replacement = written("new bytes\r\n");
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_FALSE(committed) << describe(committed);
  EXPECT_EQ(g_refusals, 4);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, AProgramReleasingTheTargetSoonAfterLetsTheReplacementThrough) {
  const host::Handle replacement = written("new bytes\r\n");
  std::optional<HeldOpen> other;
  other.emplace(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ);
  std::thread scanner([&] {
    ::Sleep(150);
    other.reset();
  });
  const host::Fault committed = windows->commit_replacement(replacement);
  scanner.join();
  EXPECT_FALSE(committed) << describe(committed);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, AProgramHoldingTheTargetWhenTheRewriteStartsIsWaitedFor) {
  std::optional<HeldOpen> scanner;
  scanner.emplace(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  std::thread done([&] {
    ::Sleep(150);
    scanner.reset();
  });
  const host::Handle replacement = written("new bytes\r\n");  // a replacement, not in place
  done.join();
  EXPECT_NE(dir.listing().find(".KOSLAN-"), std::string::npos) << dir.listing();
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_FALSE(committed) << describe(committed);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, AProgramThatKeepsHoldingTheTargetIsASharingViolation) {
  const host::Handle replacement = written("new bytes\r\n");
  const HeldOpen other(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ);
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_EQ(describe(committed), "DOS error 5, cause 32");  // reported as 70 "Permission denied"
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld,
       ARefusalWithoutItsCauseIsASharingViolationWhileAProgramHoldsTheTarget) {
  ReplacementCalls::of_windows().replace_file = always_unable_to_remove;
  ReplacementCalls::of_windows().sleep = no_wait;
  const host::Handle replacement = written("new bytes\r\n");
  const HeldOpen other(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(describe(windows->commit_replacement(replacement)), "DOS error 5, cause 32");
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, ARefusalWithoutItsCauseIsAnAccessErrorWhenNoProgramHoldsTheFiles) {
  ReplacementCalls::of_windows().replace_file = always_unable_to_remove;
  ReplacementCalls::of_windows().sleep = no_wait;
  const host::Handle replacement = written("new bytes\r\n");
  EXPECT_EQ(describe(windows->commit_replacement(replacement)), "DOS error 5, cause 0");
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

// Another program's file that took the target's name after the run read it holds lines the run
// never read: it is neither replaced nor removed, and the run fails.
TEST_F(Win32ReplacementHeld, AFileSavedInTheTargetsPlaceBeforeTheReplacementIsKept) {
  const host::Handle replacement = written("new bytes\r\n");
  editor_saves((dir / "TARGET.TXT").wstring());
  EXPECT_EQ(describe(windows->commit_replacement(replacement)), "DOS error 5, cause 32");
  EXPECT_EQ(dir.read("TARGET.TXT"), "editor's bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, AFileSavedInTheTargetsPlaceDuringTheReplacementIsPutBack) {
  ReplacementCalls::of_windows().replace_file = saved_at_once;
  const host::Handle replacement = written("new bytes\r\n");
  EXPECT_EQ(describe(windows->commit_replacement(replacement)), "DOS error 5, cause 0");
  EXPECT_EQ(dir.read("TARGET.TXT"), "editor's bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, AFileSavedInTheTargetsPlaceIsKeptWhereFilesCannotBeReplaced) {
  ReplacementCalls::of_windows().replace_file = saved_then_unsupported;
  const host::Handle replacement = written("new bytes\r\n");
  EXPECT_EQ(describe(windows->commit_replacement(replacement)), "DOS error 5, cause 32");
  EXPECT_EQ(dir.read("TARGET.TXT"), "editor's bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, ClosingTheConsoleEndsTheWaitForAProgramAndKeepsTheOldFile) {
  windows->install_keyboard_hook();
  const host::Handle replacement = written("new bytes\r\n");
  const HeldOpen other(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ);
  ReplacementCalls::of_windows().sleep = [](DWORD) {
    // Windows calls the handler while the run waits for the other program.
    std::thread([] { CtrlEvents::handler(CTRL_CLOSE_EVENT); }).detach();
    ::Sleep(20);
  };
  const host::Fault committed = windows->commit_replacement(replacement);
  EXPECT_EQ(describe(committed), "DOS error 5, cause 32");
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

// A target written in place is cut when the run ends before its lines are written; closing the
// console while the run waits for a program that holds the target must not lead there.
TEST_F(Win32ReplacementHeld, ClosingTheConsoleWhileAProgramHoldsTheTargetAtTheStartKeepsIt) {
  windows->install_keyboard_hook();
  const HeldOpen other(dir / "TARGET.TXT", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ReplacementCalls::of_windows().sleep = [](DWORD) {
    std::thread([] { CtrlEvents::handler(CTRL_CLOSE_EVENT); }).detach();
    ::Sleep(20);
  };
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  channels.open("TARGET.TXT", 3, runtime::Direction::writing);
  // The run takes the break before its next step and closes what it has open.
  channels.close_all([](int) {});
  EXPECT_EQ(dir.read("TARGET.TXT"), "old bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

TEST_F(Win32ReplacementHeld, AtClosingWindowsMayEndTheProcessOnlyOutsideTheReplacement) {
  windows->install_keyboard_hook();
  g_inside = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_let_go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ReplacementCalls::of_windows().replace_file = held_replace;
  const host::Handle replacement = written("new bytes\r\n");
  host::Fault committed;
  std::thread run([&] { committed = windows->commit_replacement(replacement); });
  ASSERT_EQ(::WaitForSingleObject(g_inside, 10000), WAIT_OBJECT_0);
  // Windows calls the handler and ends the process when it returns.
  const HANDLE windows_thread = ::CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return CtrlEvents::handler(CTRL_CLOSE_EVENT); }, nullptr, 0,
      nullptr);
  // Past the time the handler holds Windows back, it still waits for the replacement.
  EXPECT_EQ(::WaitForSingleObject(windows_thread, 4500), static_cast<DWORD>(WAIT_TIMEOUT));
  ::SetEvent(g_let_go);
  run.join();
  EXPECT_EQ(::WaitForSingleObject(windows_thread, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(committed) << describe(committed);
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  ::CloseHandle(windows_thread);
  // Where Windows lets the process live on, no further replacement starts.
  ReplacementCalls::of_windows() = ReplacementCalls{};
  const host::Handle another = written("newer bytes\r\n");
  EXPECT_TRUE(windows->commit_replacement(another));
  EXPECT_EQ(dir.read("TARGET.TXT"), "new bytes\r\n");
  EXPECT_EQ(dir.listing(), "TARGET.TXT ");
}

}  // namespace
