#include "host/posix/posix_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "patch/text_file.h"
#include "runtime/channels.h"
#include "support/raised.h"
#include "support/temp_dir.h"

namespace {

using runtime::Direction;

// Opening on Linux itself, from a working directory of the test's own.
class LinuxOpen : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test creates files in the
  // directory the process was started in.
  void SetUp() override {
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    saved_ = here;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  // The fixture's members are destroyed after TearDown, so the process has left the temporary
  // directory by the time `dir` goes.
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }

  support::TempDir dir;
  std::string saved_;
};

TEST_F(LinuxOpen, AFileToBeCreatedTakesItsNameFromTheFullPathInTheDirectoryFound) {
  std::filesystem::create_directories(dir / "Sub");
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*linux_host, store, explanation);
  channels.open("sub\\new.txt", 3, Direction::writing);
  channels.close(3);
  EXPECT_TRUE(dir.exists("Sub/NEW.TXT"));
  EXPECT_EQ(dir.read("Sub/NEW.TXT"), "");
}

// A name that exists by the time of the creation, a file or a link, is neither followed nor
// emptied: the creation fails and touches nothing.
TEST_F(LinuxOpen, CreatingMakesOnlyANewFileAndNeverFollowsOrEmptiesWhatIsThere) {
  std::filesystem::create_directories(dir / "elsewhere");
  dir.write("elsewhere/kept", "kept bytes");
  dir.write("FILE.TXT", "old bytes");
  ASSERT_EQ(::symlink("elsewhere/kept", (dir / "LINK.TXT").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere/made", (dir / "DANGLE.TXT").c_str()), 0);
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  for (const char* name : {"FILE.TXT", "LINK.TXT", "DANGLE.TXT"}) {
    SCOPED_TRACE(name);
    const host::Result<host::Handle> created = linux_host->create(
        std::string(1, linux_host->current_drive()) + ":\\" +
            *linux_host->current_directory(linux_host->current_drive()) + "\\" + name,
        std::nullopt);
    EXPECT_FALSE(created.ok());
  }
  EXPECT_EQ(dir.read("FILE.TXT"), "old bytes");
  EXPECT_EQ(dir.read("elsewhere/kept"), "kept bytes");
  EXPECT_FALSE(dir.exists("elsewhere/made"));
}

// A write of no bytes cuts the file where it stands, at its very start too, as on DOS.
TEST_F(LinuxOpen, AWriteOfNoBytesCutsTheFileAtThePositionEvenAtItsStart) {
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  const std::string full_path = std::string(1, linux_host->current_drive()) + ":\\" +
                                *linux_host->current_directory(linux_host->current_drive()) + "\\";
  for (const std::string& written : {std::string(), std::string("new")}) {
    SCOPED_TRACE(written);
    dir.write("FILE.TXT", "old bytes");
    const host::Result<host::Handle> opened =
        linux_host->open(full_path + "FILE.TXT", host::Access::write_only);
    ASSERT_TRUE(opened.ok());
    if (!written.empty()) {
      ASSERT_TRUE(linux_host->write(opened.value, written).ok());
    }
    EXPECT_TRUE(linux_host->write(opened.value, std::span<const char>()).ok());
    EXPECT_FALSE(linux_host->close(opened.value));
    EXPECT_EQ(dir.read("FILE.TXT"), written);
  }
}

// The witness of a pipe's reader is no reader: a writer's opening that does not wait finds none.
TEST_F(LinuxOpen, TheWitnessOfAPipeKeepsItKnownWithoutReadingIt) {
  ASSERT_EQ(::mkfifo((dir / "PIPE").c_str(), 0600), 0);
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  const std::string path = std::string(1, linux_host->current_drive()) + ":\\" +
                           *linux_host->current_directory(linux_host->current_drive()) + "\\PIPE";
  // Nothing has the pipe open for writing yet, so the test gets past this line only if the opening
  // does not wait for a writer.
  const host::Result<host::Handle> reading = linux_host->open(path, host::Access::read_only);
  ASSERT_TRUE(reading.ok());
  const host::Result<host::Handle> witness = linux_host->witness(reading.value);
  ASSERT_TRUE(witness.ok());
  EXPECT_FALSE(linux_host->close(reading.value));
  // With the reading handle closed, only the witness is left. Linux refuses a non-waiting open for
  // writing with ENXIO when a pipe has no reader, so this error shows that the witness does not
  // count as one.
  EXPECT_LT(::open((dir / "PIPE").c_str(), O_WRONLY | O_NONBLOCK), 0);
  EXPECT_EQ(errno, ENXIO);
  // The reader must be opened before the writer, or the writer would fail with ENXIO again.
  const int reader = ::open((dir / "PIPE").c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open((dir / "PIPE").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(linux_host->same_file(witness.value, writer));
  ::close(writer);
  ::close(reader);
  EXPECT_FALSE(linux_host->close(witness.value));
}

TEST_F(LinuxOpen, AFileToBeCreatedMayBeReadAndWrittenByEveryoneLessTheUmask) {
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*linux_host, store, explanation);
  const struct {
    const char* name;
    mode_t umask;
    mode_t mode;
  } rows[] = {{"OPEN.TXT", 0, 0666}, {"USUAL.TXT", 022, 0644}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const mode_t before = ::umask(row.umask);
    channels.open(row.name, 3, Direction::writing);
    ::umask(before);
    channels.close(3);
    struct stat info {};
    ASSERT_EQ(::stat((dir / row.name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode, S_IFREG | row.mode);
  }
}

TEST_F(LinuxOpen, LinuxErrorsGiveThePathAndFileErrorNumbers) {
  dir.write("plain", "x");
  std::filesystem::create_directories(dir / "sub");
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*linux_host, store, explanation);
  const std::pair<const char*, int> reading[] = {
      {"missing.txt", 53}, {"nodir\\x", 76}, {"plain\\x", 76}, {"sub", 75}, {"Q:\\X", 68}};
  for (const std::pair<const char*, int>& row : reading) {
    const char* name = row.first;
    EXPECT_EQ(support::error_raised_by([&] { channels.open(name, 1, Direction::reading); }),
              row.second)
        << name;
  }
  EXPECT_EQ(support::error_raised_by([&] { channels.open("nodir\\x", 3, Direction::writing); }),
            76);
  EXPECT_FALSE(dir.exists("nodir"));
}

// The printer ports on Linux itself: a plain file mapped by KOSLAN_LPTn receives the print.
class LinuxPrinter : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KOSLAN_LPT1", (dir / "printed").c_str(), 1); }
  void TearDown() override { ::unsetenv("KOSLAN_LPT1"); }

  support::TempDir dir;
};

TEST_F(LinuxPrinter, AFileMappedToAPrinterPortReceivesTheLinesPrinted) {
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*linux_host, store, explanation);
  channels.open("LPT1:", 3, Direction::writing);
  text_file::write_line(channels, 3, "first line");
  text_file::write_line(channels, 3, "second line");
  channels.close(3);
  EXPECT_EQ(dir.read("printed"), "first line\r\nsecond line\r\n");
  // A second print job follows the first, as on paper.
  channels.open("lpt1: bin ", 3, Direction::writing);
  text_file::write_line(channels, 3, "third");
  channels.close(3);
  EXPECT_EQ(dir.read("printed"), "first line\r\nsecond line\r\nthird\r\n");
}

TEST_F(LinuxPrinter, APrinterPortThatCannotBeOpenedIsUnavailable) {
  ::setenv("KOSLAN_LPT1", (dir / "no-such-directory/printed").c_str(), 1);
  const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
  runtime::TextStore store;
  runtime::Explanation explanation;
  runtime::Channels channels(*linux_host, store, explanation);
  const int error =
      support::error_raised_by([&] { channels.open("LPT1:", 3, Direction::writing); });
  EXPECT_EQ(error, 68);
}

// How a break ends the process: by the signal that stood behind it, or with 255 when none did.
// Each case runs in a child, since the ending ends the process.
int child_ending(const std::function<void(host::Host&)>& before_the_end) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::unique_ptr<host::Host> linux_host = host::posix::make_posix_host();
    before_the_end(*linux_host);
    // The first value is 0 for both tests, yet neither expects exit status 0: a break decides the
    // ending.
    linux_host->end_process({0, true});
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The raw wait status is returned, because it tells a death by signal from an ordinary exit.
  return status;
}

TEST(LinuxEnding, ABreakEndsTheProcessByTheSignalBehindIt) {
  // The signal is sent while the hook is installed and break checking is off. The loop then takes
  // key events until none is left, and the hook is removed before the ending, which must still be
  // by SIGTERM.
  const int status = child_ending([](host::Host& linux_host) {
    linux_host.set_break_checking(false);
    linux_host.install_keyboard_hook();
    ::kill(::getpid(), SIGTERM);
    while (linux_host.next_key_event()) {
    }
    linux_host.remove_keyboard_hook();
    linux_host.set_break_checking(true);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(LinuxEnding, ABreakWithNoSignalBehindItEndsWithStatus255) {
  const int status = child_ending([](host::Host&) {});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
}

}  // namespace
