// Bad input given to the built binary never crashes it, never hangs it and never costs data:
// settings of random bytes, targets that are a directory, endless or random devices or huge
// files, and names far too long.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "patch/patch_run.h"
#include "runtime/failure.h"
#include "runtime/messages.h"
#include "support/binary_run.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::numbered_lines;
using support::run_koslan2;
using support::TempDir;

using support::report_at;

// A run that ended by itself, with success or with one failure report of the message table.
void expect_an_orderly_end(const support::RunResult& run) {
  EXPECT_EQ(run.signal, 0) << "ended by a signal";
  if (run.status == 0) {
    EXPECT_EQ(run.output, "");
    return;
  }
  // The message as the user reads it; a status outside the table fails the test.
  const std::string message = support::message_of(run.status);
  EXPECT_EQ(
      run.output.rfind("\r\n" + message + " in line No line number in module KOSLAN2  at ", 0), 0u)
      << run.output;
}

TEST(BadInputBinary, SettingsOfRandomBytesEndInAnOrderlyWayAndChangeNothing) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string settings(random() % 700, '\0');
    for (char& byte : settings) byte = static_cast<char>(random());
    TempDir dir;
    dir.write("KOSLAN.CFG", settings);
    dir.write("target.txt", numbered_lines(60));
    support::RunOptions options;
    options.timeout_seconds = 20;
    const support::RunResult run = run_koslan2(dir.path(), options);
    expect_an_orderly_end(run);
    EXPECT_EQ(dir.read("KOSLAN.CFG"), settings);
    EXPECT_EQ(dir.read("target.txt"), numbered_lines(60));
  }
}

TEST(BadInputBinary, ADirectoryAsTargetIsRefusedAtTheOpeningAndLeftAlone) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nsub\r\n");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  dir.write("sub/inside.txt", numbered_lines(60));
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, messages::kPathFileAccessError);
  EXPECT_EQ(run.output, report_at(messages::kPathFileAccessError, 6));
  EXPECT_EQ(dir.read("sub/inside.txt"), numbered_lines(60));
}

TEST(BadInputBinary, TheEndlessZeroDeviceRunsOutOfStringSpaceInsteadOfHanging) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\n\\DEV\\ZERO\r\n");  // drive C: is the root of Linux
  support::RunOptions options;
  options.timeout_seconds = 20;
  const support::RunResult run = run_koslan2(dir.path(), options);
  EXPECT_EQ(run.status, messages::kOutOfStringSpace);
  EXPECT_EQ(run.output, report_at(messages::kOutOfStringSpace, 7));
}

TEST(BadInputBinary, TheRandomDeviceGivesLinesOfRandomBytesAndTakesThemBack) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\n\\DEV\\URANDOM\r\n");
  support::RunOptions options;
  options.timeout_seconds = 20;
  const support::RunResult run = run_koslan2(dir.path(), options);
  expect_an_orderly_end(run);
  EXPECT_TRUE(run.status == 0 || run.status == messages::kOutOfStringSpace) << run.output;
  struct stat info {};
  ASSERT_EQ(::stat("/dev/urandom", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

constexpr off_t kHuge = 200 * 1024 * 1024;

TEST(BadInputBinary, A200MegabyteTargetIsRewrittenFromItsFirst52Lines) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\ntarget.txt\r\n");
  dir.write("target.txt", numbered_lines(60));
  ASSERT_EQ(::truncate((dir / "target.txt").c_str(), kHuge), 0);  // the rest reads as NULs
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(dir.read("target.txt"), support::expected_rewrite("NEW"));
}

TEST(BadInputBinary, A200MegabyteFirstLineRunsOutOfStringSpaceAndTheFileStaysWhole) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\ntarget.txt\r\n");
  dir.write("target.txt", "");
  ASSERT_EQ(::truncate((dir / "target.txt").c_str(), kHuge), 0);
  {
    // A last line after 200 MB of NULs, to see that the end of the file is still there.
    FILE* file = std::fopen((dir / "target.txt").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    std::fputs("\r\nthe end\r\n", file);
    std::fclose(file);
  }
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, messages::kOutOfStringSpace);
  EXPECT_EQ(run.output, report_at(messages::kOutOfStringSpace, 7));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "target.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, kHuge + 11);
  FILE* file = std::fopen((dir / "target.txt").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::fseek(file, -11, SEEK_END);
  char tail[12] = {};
  EXPECT_EQ(std::fread(tail, 1, 11, file), 11u);
  std::fclose(file);
  EXPECT_STREQ(tail, "\r\nthe end\r\n");
}

struct LongName {
  const char* name;
  std::string target;
  int error;
};

TEST(BadInputBinary, ATargetPathOf10000CharactersFailsAtTheOpening) {
  std::string deep;
  while (deep.size() < 10000) deep += "A\\";
  const LongName cases[] = {
      // The name part keeps 8 characters and the extension 3; the rest of the component is
      // dropped, and the file does not exist.
      {"one component", std::string(10000, 'A'), messages::kFileNotFound},
      {"5,000 directories", deep, messages::kBadFileName},
  };
  for (const LongName& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("KOSLAN.CFG", "NEW\r\n" + c.target + "\r\n");
    const support::RunResult run = run_koslan2(dir.path());
    EXPECT_EQ(run.status, c.error);
    EXPECT_EQ(run.output, report_at(c.error, 6));
  }
}

TEST(BadInputBinary, AReplacementOf10000CharactersIsWrittenWhole) {
  TempDir dir;
  const std::string replacement(10000, 'R');
  dir.write("KOSLAN.CFG", replacement + "\r\ntarget.txt\r\n");
  dir.write("target.txt", numbered_lines(60));
  const support::RunResult run = run_koslan2(dir.path());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(dir.read("target.txt"), support::expected_rewrite(replacement));
}

}  // namespace
