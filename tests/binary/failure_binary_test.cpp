// The built binary's failure reports, as a script sees them: the exact bytes on standard
// output, the exit status, and real write-protected and full file systems.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/binary_run.h"
#include "support/needs.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace {

using support::numbered_lines;

// The bytes are compared whole, so the two spaces before "at" and the CR LF at both ends count.
std::string report(std::string_view message, std::string_view location) {
  return "\r\n" + std::string(message) + " in line No line number in module KOSLAN2  at address " +
         std::string(location) + "\r\n";
}

struct FailureCase {
  const char* name;
  const char* settings;  // nullptr: no KOSLAN.CFG
  int target_lines;      // -1: no TARGET.TXT
  const char* location;  // of the failing step, the same in every run
  const char* message;
  int status;
};

const FailureCase kFailureCases[] = {
    // Step 2 opens KOSLAN.CFG, step 4 reads its second item, step 6 opens the target, step 7
    // reads its first line and step 47 its 41st.
    {"settings missing", nullptr, 60, "1F3A:0049", "File not found", 53},
    {"settings empty", "", 60, "1F3A:0053", "Input past end of file", 62},
    {"settings with one item", "NEW\r\n", 60, "1F3A:005D", "Input past end of file", 62},
    {"target missing", "NEW\r\nTARGET.TXT\r\n", -1, "1F3A:0071", "File not found", 53},
    {"empty target path", "NEW\r\n\"\"\r\n", 60, "1F3A:0071", "Bad file name or number", 52},
    {"target directory missing", "NEW\r\nNODIR\\TARGET.TXT\r\n", 60, "1F3A:0071", "Path not found",
     76},
    // A final separator names a directory: the file there is not reached.
    {"target path ending in a backslash", "NEW\r\nTARGET.TXT\\\r\n", 60, "1F3A:0071",
     "Path not found", 76},
    {"target path ending in a slash", "NEW\r\nTARGET.TXT/\r\n", 60, "1F3A:0071", "Path not found",
     76},
    {"target path ending in a backslash and a dot", "NEW\r\nTARGET.TXT\\.\r\n", 60, "1F3A:0071",
     "Path not found", 76},
    {"empty target", "NEW\r\nTARGET.TXT\r\n", 0, "1F3A:007B", "Input past end of file", 62},
    {"target of one line", "NEW\r\nTARGET.TXT\r\n", 1, "1F3A:0085", "Input past end of file", 62},
    {"target of 40 lines", "NEW\r\nTARGET.TXT\r\n", 40, "1F3A:020B", "Input past end of file", 62},
    {"target of 51 lines", "NEW\r\nTARGET.TXT\r\n", 51, "1F3A:0279", "Input past end of file", 62},
};

class FailureReport : public ::testing::TestWithParam<FailureCase> {};

// Both runs use one directory, so the second also shows that the first failure left nothing behind
// that changes the next report. The target is read only after both.
TEST_P(FailureReport, IsExactOnStandardOutputTheSameInEveryRunAndEndsWithTheErrorNumber) {
  const FailureCase& failure = GetParam();
  support::TempDir dir;
  // An empty text still makes a file, which opens and then fails at its first read with 62; only
  // nullptr leaves it out and gives 53.
  if (failure.settings != nullptr) dir.write("KOSLAN.CFG", failure.settings);
  if (failure.target_lines >= 0) dir.write("TARGET.TXT", numbered_lines(failure.target_lines));
  const support::RunResult first = support::run_koslan2(dir.path());
  const support::RunResult second = support::run_koslan2(dir.path());
  EXPECT_EQ(first.output, report(failure.message, failure.location));
  EXPECT_EQ(first.status, failure.status);
  EXPECT_EQ(second.output, first.output);
  EXPECT_EQ(second.status, first.status);
  if (failure.target_lines >= 0) {
    EXPECT_EQ(dir.read("TARGET.TXT"), numbered_lines(failure.target_lines));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, FailureReport, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) {
                           // Googletest allows only letters, digits and underscores in a test
                           // name, so "settings empty" becomes settings_empty.
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// A target of k lines fails while reading line k + 1, at step 7 + k. Every call of the patch
// routine takes five bytes, the poll before a step and the step each one call, so the reading
// steps' locations run from 1F3A:007B in steps of ten bytes: 52 runs, 52 different locations.
TEST(FailureLocation, EachLineReadHasItsOwnLocationTenBytesAfterTheLineBefore) {
  std::set<std::string> seen;
  for (int lines = 0; lines < 52; ++lines) {
    support::TempDir dir;
    dir.write("KOSLAN.CFG", "NEW\r\nTARGET.TXT\r\n");
    dir.write("TARGET.TXT", numbered_lines(lines));
    char location[10];
    std::snprintf(location, sizeof location, "1F3A:%04X", 0x007B + 0x0A * lines);
    const support::RunResult run = support::run_koslan2(dir.path());
    EXPECT_EQ(run.output, report("Input past end of file", location)) << lines << " lines";
    seen.insert(run.output);
  }
  EXPECT_EQ(seen.size(), 52u);
}

using support::Tmpfs;

// Fills the file system with one file until no byte more fits.
void fill_up(const std::string& path) {
  std::FILE* filler = std::fopen(path.c_str(), "wb");
  ASSERT_NE(filler, nullptr);
  // Without a buffer each block goes straight to the file system, so a full disk shows as a short
  // count from fwrite. With one, fwrite could still report success for bytes that never fitted.
  std::setvbuf(filler, nullptr, _IONBF, 0);
  const std::string block(512, 'F');
  while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
  }
  std::fclose(filler);
}

TEST(CriticalFailure, AWriteProtectedDiskIsPermissionDeniedAtTheOpeningForWriting) {
  SKIP_IF_MISSING(support::missing_mount());
  Tmpfs disk("size=64k");
  ASSERT_TRUE(disk.mounted());
  support::write_file(disk / "KOSLAN.CFG", "NEW\r\nTARGET.TXT\r\n");
  support::write_file(disk / "TARGET.TXT", numbered_lines(60));
  // Both files must be written before this. Reading still works afterwards, so the run gets
  // through the settings and the target's lines and fails only where it opens for writing.
  ASSERT_TRUE(disk.make_read_only());
  const support::RunResult run = support::run_koslan2(disk.path());
  EXPECT_EQ(run.output, report("Permission denied", "1F3A:028D"));  // step 60
  EXPECT_EQ(run.status, 70);
  EXPECT_EQ(support::read_file(disk / "TARGET.TXT"), numbered_lines(60));
}

TEST(CriticalFailure, AFullDiskIsDiskFullAtTheStepThatWritesTheLinesOut) {
  SKIP_IF_MISSING(support::missing_mount());
  struct Row {
    std::string replacement;
    const char* location;
  };
  const Row rows[] = {
      // Line 19 does not fit in the buffer: step 79 writes it out itself.
      {std::string(9000, 'N'), "1F3A:034B"},
      // The lines wait in the buffer until step 113 closes the new file.
      {"NEW", "1F3A:049F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    Tmpfs disk("size=32k");
    ASSERT_TRUE(disk.mounted());
    support::write_file(disk / "KOSLAN.CFG", row.replacement + "\r\nTARGET.TXT\r\n");
    support::write_file(disk / "TARGET.TXT", numbered_lines(60));
    fill_up(disk / "FILLER");
    support::RunOptions explaining;
    explaining.environment["KOSLAN_EXPLAIN"] = "1";
    const support::RunResult run = support::run_koslan2(disk.path(), explaining);
    EXPECT_EQ(run.output, report("Disk full", row.location));
    EXPECT_EQ(run.status, 61);
    // The explanation names the file that took no more and the system's words for it.
    EXPECT_NE(run.errors.find(" (" + disk.path() + "/TARGET.TXT): no space left on device\n"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(support::read_file(disk / "TARGET.TXT"), numbered_lines(60));
  }
}

}  // namespace
