// The console's control events, delivered as Windows delivers them: by calling the handler on
// a thread of its own.
#include "host/win32/ctrl_events.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <thread>

#include "host/win32/win32_host.h"

namespace {

using host::KeyEvent;
using host::win32::CtrlEvents;

bool handled_by_the_run(DWORD event) {
  return CtrlEvents::handler(event) != FALSE;
}

TEST(Win32CtrlEvents, WithBreakCheckingOnCtrlCAndCtrlBreakAreLeftToWindows) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  EXPECT_TRUE(windows->break_checking());
  EXPECT_FALSE(handled_by_the_run(CTRL_C_EVENT));
  EXPECT_FALSE(handled_by_the_run(CTRL_BREAK_EVENT));
}

TEST(Win32CtrlEvents, WithBreakCheckingOffCtrlCAndCtrlBreakAreTheInterruptKey) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  windows->set_break_checking(false);
  windows->install_keyboard_hook();
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    EXPECT_TRUE(handled_by_the_run(event));
    const std::optional<KeyEvent> taken = windows->next_key_event();
    ASSERT_TRUE(taken.has_value()) << event;
    EXPECT_EQ(taken->kind, KeyEvent::Kind::interrupt) << event;
    EXPECT_FALSE(windows->next_key_event().has_value()) << event;
  }
  windows->remove_keyboard_hook();
  windows->set_break_checking(true);
  EXPECT_FALSE(handled_by_the_run(CTRL_C_EVENT));  // put back as it was
}

TEST(Win32CtrlEvents, APausedWaitEndsWhenCtrlBreakArrives) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  windows->set_break_checking(false);
  windows->install_keyboard_hook();
  std::thread windows_thread([] {
    ::Sleep(50);
    CtrlEvents::handler(CTRL_BREAK_EVENT);
  });
  windows->wait_for_key_event();
  windows_thread.join();
  const std::optional<KeyEvent> taken = windows->next_key_event();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->kind, KeyEvent::Kind::interrupt);
  windows->remove_keyboard_hook();
  windows->set_break_checking(true);
}

TEST(Win32CtrlEvents, ClosingTheConsoleIsARequestToEndOnlyWhileTheHookIsInPlace) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  EXPECT_FALSE(handled_by_the_run(CTRL_CLOSE_EVENT));
  windows->install_keyboard_hook();
  // Windows ends the process when the handler returns, so the handler holds its thread.
  std::thread([] { CtrlEvents::handler(CTRL_CLOSE_EVENT); }).detach();
  windows->wait_for_key_event();
  const std::optional<KeyEvent> taken = windows->next_key_event();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->kind, KeyEvent::Kind::terminate);
  // The closing prompt awaits no key once the console is being closed.
  EXPECT_EQ(windows->read_key(), std::nullopt);
  windows->remove_keyboard_hook();
  EXPECT_FALSE(handled_by_the_run(CTRL_LOGOFF_EVENT));
}

TEST(Win32CtrlEvents, AtAnEndingEventTheHandlerLetsWindowsEndTheProcessWithinItsGrace) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  windows->install_keyboard_hook();
  // Windows calls the handler on a thread of its own and ends the process about 5 s later,
  // or when the handler returns: it must return before, when no replacement is being made.
  const HANDLE windows_thread = ::CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return CtrlEvents::handler(CTRL_SHUTDOWN_EVENT); }, nullptr,
      0, nullptr);
  EXPECT_EQ(::WaitForSingleObject(windows_thread, 5000), WAIT_OBJECT_0);
  DWORD handled = FALSE;
  ::GetExitCodeThread(windows_thread, &handled);
  EXPECT_EQ(handled, static_cast<DWORD>(TRUE));
  ::CloseHandle(windows_thread);
  EXPECT_TRUE(CtrlEvents::ending_requested());
}

}  // namespace
