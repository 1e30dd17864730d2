// Serial and printer ports on Linux. A pseudo-terminal pair stands for the serial line; the
// modem lines and the overrun count, which a pseudo-terminal cannot report, come from a fake
// of those ioctl requests, and a read that finds its byte gone from a fake of read (this
// executable is linked with --wrap=ioctl and --wrap=read).
#include "host/posix/ports.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <future>
#include <string>
#include <thread>

#include "support/needs.h"
#include "support/temp_dir.h"

namespace {

// What the fake answers while it is on: the modem lines that are up, the overrun count, and
// how many reads find no byte (EAGAIN) although the wait said one had come, as when another
// reader of the line took it first.
struct FakeModem {
  bool on = false;
  int lines = 0;
  int overruns = 0;
  int reads_taken_first = 0;
};
FakeModem fake;

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

// Answers the modem-line requests from `fake` while it is on; every other request, and every
// request while it is off, goes to the real call.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (fake.on) {
    switch (request) {
      case TIOCMGET:
        *static_cast<int*>(argument) = fake.lines;
        return 0;
      case TIOCMBIS:
        fake.lines |= *static_cast<int*>(argument);
        return 0;
      case TIOCMBIC:
        fake.lines &= ~*static_cast<int*>(argument);
        return 0;
      case TIOCGICOUNT: {
        serial_icounter_struct counts{};
        counts.overrun = fake.overruns;
        *static_cast<serial_icounter_struct*>(argument) = counts;
        return 0;
      }
      default:
        break;
    }
  }
  return __real_ioctl(fd, request, argument);
}

extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);

// The reads of the product: EAGAIN while the fake has reads taken first, else the real call.
extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (fake.on && fake.reads_taken_first > 0) {
    --fake.reads_taken_first;
    errno = EAGAIN;
    return -1;
  }
  return __real_read(fd, buffer, count);
}

namespace {

using host::Fault;
using host::SerialSetup;

extern "C" void on_test_signal(int) {}

// A signal that interrupts a wait or a blocked call of the port (EINTR), caught by a handler
// that does nothing, for the life of this object.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = on_test_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &before_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &before_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction before_ {};
};

// Runs `call` on a thread of its own while SIGUSR1 is sent to that thread every `every_ms`,
// until the call returns or five seconds are up; whether it returned, and its result.
template <class Call>
auto under_signals(Call call, int every_ms, bool* returned) {
  InterruptingSignal interrupting;
  std::promise<pthread_t> started;
  std::future<pthread_t> caller = started.get_future();
  auto result = std::async(std::launch::async, [&] {
    started.set_value(::pthread_self());
    return call();
  });
  const pthread_t thread = caller.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  *returned = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (result.wait_for(std::chrono::milliseconds(every_ms)) == std::future_status::ready) {
      *returned = true;
      break;
    }
    ::pthread_kill(thread, SIGUSR1);
  }
  return result;
}

// A pseudo-terminal pair whose slave is COM1 through KOSLAN_COM1.
class SerialLine : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_IF_MISSING(support::missing_terminal());
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_name_ = ::ptsname(master_);
    slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    termios modes{};
    ::tcgetattr(slave_, &modes);
    ::cfmakeraw(&modes);
    ::tcsetattr(slave_, TCSANOW, &modes);
    ::setenv("KOSLAN_COM1", slave_name_.c_str(), 1);
    fake = {};
  }
  void TearDown() override {
    fake = {};
    ::unsetenv("KOSLAN_COM1");
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  // A setup that checks no line at the opening and waits a tenth of a second for each line
  // at a write.
  static SerialSetup quick_setup() {
    SerialSetup setup;
    setup.speed = 9600;
    setup.cts_timeout_ms = 100;
    setup.dsr_timeout_ms = 100;
    setup.cd_timeout_ms = 0;
    setup.open_timeout_ms = 100;
    return setup;
  }

  // What the binary side wrote, as the peer receives it.
  std::string received() {
    std::string got;
    pollfd ready{master_, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0) {
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  host::posix::Ports ports;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

TEST_F(SerialLine, AnOpeningWaitsForTheCarrierOnlyWhenItIsCheckedAndTimesOutWithoutIt) {
  const struct {
    const char* name;
    int lines;      // the lines the modem holds up
    long cd_wait;   // CD: the option CD's time, 0 when not checked
    long dsr_wait;  // DS: the option DS's time, 0 when not checked
    bool opens;
  } rows[] = {
      {"carrier checked and up", TIOCM_CD | TIOCM_DSR, 50, 50, true},
      {"carrier checked and down", TIOCM_DSR, 50, 50, false},
      {"carrier not checked and down", TIOCM_DSR, 0, 50, true},
      {"data set checked and down", TIOCM_CD, 50, 50, false},
      {"nothing checked, nothing up", 0, 0, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake = {true, row.lines, 0};
    SerialSetup setup = quick_setup();
    setup.cd_timeout_ms = row.cd_wait;
    setup.dsr_timeout_ms = row.dsr_wait;
    const host::Result<host::Handle> opened = ports.open_serial(1, setup);
    if (row.opens) {
      ASSERT_TRUE(opened.ok());
      EXPECT_FALSE(ports.close(opened.value));
    } else {
      EXPECT_FALSE(opened.ok());
      EXPECT_EQ(opened.fault.kind, Fault::Kind::timeout);
    }
  }
}

TEST_F(SerialLine, AWriteWaitsForClearToSendDataSetReadyAndCarrierAndTimesOutWithoutOne) {
  const struct {
    const char* name;
    int lines;
    bool written;
  } rows[] = {
      {"all up", TIOCM_CTS | TIOCM_DSR | TIOCM_CD, true},
      {"no clear to send", TIOCM_DSR | TIOCM_CD, false},
      {"no data set ready", TIOCM_CTS | TIOCM_CD, false},
      {"no carrier", TIOCM_CTS | TIOCM_DSR, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake = {true, TIOCM_CTS | TIOCM_DSR | TIOCM_CD, 0};
    SerialSetup setup = quick_setup();
    setup.cd_timeout_ms = 100;
    const host::Result<host::Handle> opened = ports.open_serial(1, setup);
    ASSERT_TRUE(opened.ok());
    fake.lines = row.lines;
    const host::Result<std::size_t> wrote = ports.write(opened.value, std::string("line\r"));
    if (row.written) {
      EXPECT_TRUE(wrote.ok());
      EXPECT_EQ(wrote.value, 5u);
      EXPECT_EQ(received(), "line\r");
    } else {
      EXPECT_EQ(wrote.fault.kind, Fault::Kind::timeout);
      EXPECT_EQ(wrote.value, 0u);
      EXPECT_EQ(received(), "");
    }
    EXPECT_FALSE(ports.close(opened.value));
  }
}

TEST_F(SerialLine, AnOverrunSinceTheOpeningMakesTheReadAnOverflow) {
  fake = {true, TIOCM_CTS | TIOCM_DSR | TIOCM_CD, 3};
  const host::Result<host::Handle> opened = ports.open_serial(1, quick_setup());
  ASSERT_TRUE(opened.ok());
  char buffer[16];
  // The count the port had when it was opened is no overrun.
  ASSERT_EQ(::write(master_, "ab", 2), 2);
  const host::Result<std::size_t> first = ports.read(opened.value, buffer);
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(std::string(buffer, first.value), "ab");
  fake.overruns = 4;
  ASSERT_EQ(::write(master_, "cd", 2), 2);
  const host::Result<std::size_t> second = ports.read(opened.value, buffer);
  EXPECT_EQ(second.fault.kind, Fault::Kind::overflow);
  EXPECT_FALSE(ports.close(opened.value));
}

// The line stopped (as by a peer that is not ready): no room to send comes within the CTS time.
TEST_F(SerialLine, AWriteThatFindsNoRoomWithinTheClearToSendTimeIsADeviceTimeout) {
  const host::Result<host::Handle> opened = ports.open_serial(1, quick_setup());
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::tcflow(slave_, TCOOFF), 0);
  auto write = std::async(std::launch::async,
                          [&] { return ports.write(opened.value, std::string("line\r")); });
  const bool ended = write.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the write did not give up";
  if (!ended) ::tcflow(slave_, TCOON);  // lets a write that never gives up end
  const host::Result<std::size_t> wrote = write.get();
  EXPECT_EQ(wrote.fault.kind, Fault::Kind::timeout);
  EXPECT_EQ(wrote.value, 0u);
  ::tcflow(slave_, TCOON);
  EXPECT_FALSE(ports.close(opened.value));
}

// The byte the wait announced was gone when the read came (another reader of the line took it):
// the read waits again for the next bytes instead of failing.
TEST_F(SerialLine, AReadThatFindsNoByteAfterTheWaitWaitsAgain) {
  fake = {true, TIOCM_CTS | TIOCM_DSR | TIOCM_CD, 0, 0};
  const host::Result<host::Handle> opened = ports.open_serial(1, quick_setup());
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::write(master_, "ab", 2), 2);
  fake.reads_taken_first = 1;
  char buffer[16];
  const host::Result<std::size_t> got = ports.read(opened.value, buffer);
  EXPECT_EQ(fake.reads_taken_first, 0);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, got.value), "ab");
  EXPECT_FALSE(ports.close(opened.value));
}

// A port has no end of data: a line whose other side is gone fails the read at once.
TEST_F(SerialLine, AReadOfALineThatHungUpIsADeviceIoError) {
  const host::Result<host::Handle> opened = ports.open_serial(1, quick_setup());
  ASSERT_TRUE(opened.ok());
  ::close(master_);
  master_ = -1;
  char buffer[16];
  auto read = std::async(std::launch::async, [&] { return ports.read(opened.value, buffer); });
  const bool ended = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ASSERT_TRUE(ended) << "the read kept trying a line that hung up";
  const host::Result<std::size_t> got = read.get();
  EXPECT_EQ(got.fault.kind, Fault::Kind::critical);
  EXPECT_EQ(got.fault.critical, host::Critical::general_failure);
  EXPECT_EQ(got.value, 0u);
  EXPECT_FALSE(ports.close(opened.value));
}

// The read waits for its first byte without a limit; a signal ends that wait so that the caller
// can run its step poll.
TEST_F(SerialLine, ASignalDuringAReadsWaitCutsItShort) {
  const host::Result<host::Handle> opened = ports.open_serial(1, quick_setup());
  ASSERT_TRUE(opened.ok());
  char buffer[16];
  bool returned = false;
  auto read = under_signals([&] { return ports.read(opened.value, buffer); }, 100, &returned);
  if (!returned) {
    ASSERT_EQ(::write(master_, "x", 1), 1);  // lets a read that waits on end
  }
  const host::Result<std::size_t> got = read.get();
  EXPECT_TRUE(returned) << "a signal did not end the read's wait";
  EXPECT_EQ(got.fault.kind, Fault::Kind::cut_short);
  EXPECT_EQ(got.value, 0u);
  EXPECT_FALSE(ports.close(opened.value));
}

// Signals that keep interrupting the wait for room to send neither end it early as if there were
// room nor start it again: the write still gives up within the clear-to-send time.
TEST_F(SerialLine, AWriteThatFindsNoRoomTimesOutWhileSignalsKeepInterruptingItsWait) {
  const host::Result<host::Handle> opened = ports.open_serial(1, quick_setup());
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::tcflow(slave_, TCOOFF), 0);
  bool returned = false;
  auto write = under_signals([&] { return ports.write(opened.value, std::string("line\r")); }, 20,
                             &returned);
  ::tcflow(slave_, TCOON);  // lets a write that never gives up end
  const host::Result<std::size_t> wrote = write.get();
  EXPECT_TRUE(returned) << "the write did not give up while signals came";
  EXPECT_EQ(wrote.fault.kind, Fault::Kind::timeout);
  EXPECT_EQ(wrote.value, 0u);
  EXPECT_FALSE(ports.close(opened.value));
}

// A printer that takes its bytes slowly (here a FIFO read a little now and then): a signal that
// interrupts the blocked write is no failure, the rest is handed over again.
TEST(PrinterPort, AWriteInterruptedBySignalsHandsOverEveryByte) {
  support::TempDir dir;
  const std::string fifo = dir / "printer";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("KOSLAN_LPT1", fifo.c_str(), 1);
  std::string page;
  for (int i = 0; page.size() < 256 * 1024; ++i) page += "page line " + std::to_string(i) + "\r\n";
  std::string printed;
  std::thread printer([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[8192];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      printed.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  });
  host::posix::Ports ports;
  const host::Result<host::Handle> opened = ports.open_printer(1);
  ::unsetenv("KOSLAN_LPT1");
  ASSERT_TRUE(opened.ok());
  bool returned = false;
  auto write = under_signals([&] { return ports.write(opened.value, page); }, 2, &returned);
  const host::Result<std::size_t> wrote = write.get();
  EXPECT_FALSE(ports.close(opened.value));
  printer.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(wrote.ok());
  EXPECT_EQ(wrote.value, page.size());
  EXPECT_EQ(printed.size(), page.size());
  EXPECT_TRUE(printed == page);
}

// A printer that went away (a FIFO nobody reads any more) fails the write; it is not tried
// again for ever.
TEST(PrinterPort, AWriteToAPrinterThatWentAwayFails) {
  support::TempDir dir;
  const std::string fifo = dir / "printer";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("KOSLAN_LPT1", fifo.c_str(), 1);
  std::thread printer([&] { ::close(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC)); });
  host::posix::Ports ports;
  const host::Result<host::Handle> opened = ports.open_printer(1);
  ::unsetenv("KOSLAN_LPT1");
  printer.join();
  ASSERT_TRUE(opened.ok());
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  auto write = std::async(std::launch::async,
                          [&] { return ports.write(opened.value, std::string("page\r\n")); });
  const bool ended = write.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(ended) << "the write kept trying a printer that went away";
  const host::Result<std::size_t> wrote = write.get();
  EXPECT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.value, 0u);
  ports.close(opened.value);
}

TEST(PrinterPort, AMappedFileIsCreatedForEveryoneToReadAndWriteLessTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } rows[] = {{0, 0666}, {022, 0644}, {077, 0600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.umask);
    support::TempDir dir;
    ::setenv("KOSLAN_LPT2", (dir / "printed").c_str(), 1);
    const mode_t before = ::umask(row.umask);
    host::posix::Ports ports;
    const host::Result<host::Handle> opened = ports.open_printer(2);
    ::umask(before);
    ::unsetenv("KOSLAN_LPT2");
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(ports.write(opened.value, std::string("page\r\n")).ok());
    EXPECT_FALSE(ports.close(opened.value));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "printed").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode, S_IFREG | row.mode);
    EXPECT_EQ(dir.read("printed"), "page\r\n");
  }
}

}  // namespace
