// A full disk on Windows itself: a small tmpfs that tools/wine-test maps as a drive letter.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "host/win32/win32_host.h"
#include "patch/text_file.h"
#include "runtime/channels.h"
#include "support/raised.h"
#include "win32_test.h"

namespace {

using runtime::Direction;

// One test, since every step fills the same small drive.
TEST(Win32DiskFull, ARewriteThatDoesNotFitIsDiskFullAndLeavesTheTargetAsItWas) {
  const char* drive = std::getenv("KOSLAN_TEST_SMALL_DRIVE");
  if (drive == nullptr || *drive == '\0') {
    GTEST_SKIP() << "no small drive: tools/wine-test maps a 64 KiB tmpfs as T: when run as root";
  }
  // A drive letter and its colon alone name the current directory of that drive; the backslash
  // makes it the root.
  const std::string root = std::string(drive) + "\\";
  const std::unique_ptr<host::Host> windows = host::win32::make_win32_host();
  const std::filesystem::path target = root + "TARGET.TXT";
  {
    const host::Result<host::Handle> created = windows->create(target.string(), std::nullopt);
    ASSERT_TRUE(created.ok()) << win32_test::describe(created.fault);
    // The target has to hold bytes before the rewrite, or there would be nothing to show that a
    // failed one leaves them alone.
    windows->write(created.value, std::string_view("old bytes\r\n"));
    windows->close(created.value);
  }

  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*windows, store, explanation);
  channels.open(target.string(), 3, Direction::writing);
  // Five lines of 20000 characters are at least 100000 bytes, more than the 65536 of a 64 KiB
  // drive; the fourth line already passes it.
  const std::string line(20000, 'x');
  const int error = support::error_raised_by([&] {
    for (int k = 0; k < 5; ++k) text_file::write_line(channels, 3, line);
    // The close belongs to the steps watched, so the error counts whether a write or the close
    // raises it.
    channels.close(3);
  });
  EXPECT_EQ(error, 61);
  channels.close_all([](int) {});
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    left += entry.path().filename().string() + " ";
  }
  // The target alone is left in the root, so the failed rewrite leaves no second file behind.
  EXPECT_EQ(left, "TARGET.TXT ");
  std::ifstream kept(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old bytes\r\n");
  // Windows does not remove a file that is open without delete sharing, so the stream lets go of
  // the target before the removal below.
  kept.close();

  // Written directly, the drive takes what fits and reports the rest as not stored.
  const host::Result<host::Handle> filler = windows->create(root + "FILL.BIN", std::nullopt);
  ASSERT_TRUE(filler.ok()) << win32_test::describe(filler.fault);
  // 131072 bytes are twice the drive's size, so the write must come back short, yet without a
  // fault.
  const std::string block(128 * 1024, 'f');
  const host::Result<std::size_t> put = windows->write(filler.value, block);
  EXPECT_TRUE(put.ok()) << win32_test::describe(put.fault);
  EXPECT_LT(put.value, block.size());
  windows->close(filler.value);
  std::filesystem::remove(root + "FILL.BIN");
  std::filesystem::remove(target);
}

}  // namespace
