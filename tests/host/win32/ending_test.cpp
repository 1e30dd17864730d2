// How the Windows host ends the process; each case ends a child process of its own.
#include <gtest/gtest.h>

#include <memory>

#include "host/win32/win32_host.h"

namespace {

// Windows' own ending of a console program at Ctrl+C (STATUS_CONTROL_C_EXIT).
constexpr unsigned kControlCExit = 0xC000013A;

void end_with(host::Ending ending) {
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  windows->end_process(ending);
}

TEST(Win32EndingDeathTest, AnEndingWithAStatusExitsWithThatStatus) {
  EXPECT_EXIT(end_with({53, false}), ::testing::ExitedWithCode(53), "");
  EXPECT_EXIT(end_with({0, false}), ::testing::ExitedWithCode(0), "");
}

TEST(Win32EndingDeathTest, ABreakEndsTheProcessAsWindowsEndsItAtCtrlC) {
  EXPECT_EXIT(end_with({0, true}), ::testing::ExitedWithCode(static_cast<int>(kControlCExit)), "");
}

}  // namespace
