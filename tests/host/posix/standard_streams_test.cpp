// Standard streams the process was started without are held on the null device, each for its
// direction; streams it was started with stay as they are. Each case runs in a child process,
// whose standard streams it may close.
#include "host/posix/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/row_name.h"
#include "support/temp_dir.h"

namespace {

// How a standard stream stands after the holding: what it is open on and for which direction.
std::string stream_state(int fd, const std::string& own_file) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return "closed";
  struct stat status {
  }, null_device{}, own{};
  ::fstat(fd, &status);
  ::stat("/dev/null", &null_device);
  ::stat(own_file.c_str(), &own);
  std::string where = "elsewhere";
  if (S_ISCHR(status.st_mode) && status.st_rdev == null_device.st_rdev) where = "null device";
  if (S_ISREG(status.st_mode) && status.st_ino == own.st_ino && status.st_dev == own.st_dev) {
    where = "own file";
  }
  const int mode = flags & O_ACCMODE;
  return where + (mode == O_RDONLY ? " for reading" : mode == O_WRONLY ? " for writing" : " both");
}

struct StreamsRow {
  const char* name;
  bool closed[3];           // standard input, output, error closed at the start
  const char* expected[3];  // how each stands after the holding
};

// Streams left open are on the test's own file, opened for reading and writing.
const StreamsRow kStreams[] = {
    {"all three closed",
     {true, true, true},
     {"null device for reading", "null device for writing", "null device for writing"}},
    {"only input closed",
     {true, false, false},
     {"null device for reading", "own file both", "own file both"}},
    {"only output closed",
     {false, true, false},
     {"own file both", "null device for writing", "own file both"}},
    {"only error closed",
     {false, false, true},
     {"own file both", "own file both", "null device for writing"}},
    {"none closed", {false, false, false}, {"own file both", "own file both", "own file both"}},
};

class StandardStreams : public ::testing::TestWithParam<StreamsRow> {};

TEST_P(StandardStreams, ClosedOnesAreHeldOnTheNullDeviceAndAFileOpenedAfterGetsANumberAbove) {
  const StreamsRow& row = GetParam();
  support::TempDir dir;
  dir.write("own", "");
  dir.write("later", "");
  const std::string own = dir / "own";
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  ASSERT_GT(answer[1], 2);
  const pid_t child = ::fork();
  if (child == 0) {
    const int file = ::open(own.c_str(), O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
      if (row.closed[fd]) {
        ::close(fd);
      } else {
        ::dup2(file, fd);
      }
    }
    ::close(file);
    host::posix::hold_standard_streams();
    std::string report;
    for (int fd = 0; fd < 3; ++fd) report += stream_state(fd, own) + "|";
    const int later = ::open((dir / "later").c_str(), O_RDONLY);
    report += later > 2 ? "above" : "below";
    [[maybe_unused]] const ssize_t put = ::write(answer[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(report, std::string(row.expected[0]) + "|" + row.expected[1] + "|" + row.expected[2] +
                        "|above");
}

INSTANTIATE_TEST_SUITE_P(Table, StandardStreams, ::testing::ValuesIn(kStreams),
                         support::RowName<&StreamsRow::name>{});

}  // namespace
