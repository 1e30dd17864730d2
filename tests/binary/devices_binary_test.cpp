// Devices on the built binary, with real counterparts: a serial port on a pseudo-terminal
// pair, a terminal opened by name, and the devices that refuse reading.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "patch/patch_run.h"
#include "runtime/failure.h"
#include "support/binary_run.h"
#include "support/needs.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace {

using support::numbered_lines;
using support::run_koslan2;
using support::RunOptions;
using support::TempDir;

using support::report_at;

// The 52 lines of a completed run with the line end given.
std::string rewrite_with(const std::string& line_end) {
  std::string text;
  for (int k = 1; k <= 52; ++k)
    text += (k == 19 ? std::string("NEW") : "line " + std::to_string(k)) + line_end;
  return text;
}

// A pseudo-terminal pair. The test keeps the slave open too, so the line stays up while the
// binary opens and closes it.
class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_name_ = ::ptsname(master_);
    slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open " + slave_name_);
  }
  ~PtyPair() {
    ::close(slave_);
    hang_up();
  }

  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  const std::string& slave_name() const { return slave_name_; }
  termios slave_modes() const {
    termios modes{};
    ::tcgetattr(slave_, &modes);
    return modes;
  }
  // Raw mode before anything is sent, so the line passes bytes through as the port would.
  void make_raw() {
    termios modes = slave_modes();
    ::cfmakeraw(&modes);
    ::tcsetattr(slave_, TCSANOW, &modes);
  }
  // Stops the line's output, as a peer that is not ready to receive would.
  void stop_output() { ::tcflow(slave_, TCOOFF); }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t put = ::write(master_, bytes.data() + sent, bytes.size() - sent);
      if (put <= 0) throw std::runtime_error("cannot send");
      sent += static_cast<std::size_t>(put);
    }
  }
  // What arrives from the binary, until `count` bytes came or `seconds` passed.
  std::string receive(std::size_t count, int seconds) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // The bytes sent and not yet read on the slave side.
  bool queued_input(int* count) const { return ::ioctl(slave_, FIONREAD, count) == 0; }
  // Waits until the binary has switched the line out of canonical mode.
  bool wait_for_raw(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if ((slave_modes().c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

struct SerialRun {
  support::RunResult run;
  std::string received;
};

// Runs the binary on a serial target whose port is the pty's slave; the peer sends the 52
// lines with CR line ends and takes what comes back.
SerialRun run_on_serial_port(PtyPair& pty, const std::string& target, std::size_t expected,
                             const std::vector<std::string>& wrapper = {},
                             int receive_seconds = 20) {
  TempDir dir;
  // Quoted, as the option text holds commas.
  dir.write("KOSLAN.CFG", "NEW\r\n\"" + target + "\"\r\n");
  RunOptions options;
  options.wrapper = wrapper;
  options.environment["KOSLAN_COM1"] = pty.slave_name();
  options.timeout_seconds = 30;
  pty.make_raw();
  SerialRun result;
  std::thread peer([&] {
    pty.send(numbered_lines(52, "\r"));
    result.received = pty.receive(expected, receive_seconds);
  });
  result.run = run_koslan2(dir.path(), options);
  peer.join();
  return result;
}

TEST(DevicesBinary, ASerialPortReadsTheLinesAndWritesThemBackWithCrLineEnds) {
  SKIP_IF_MISSING(support::missing_terminal());
  PtyPair pty;
  const std::string expected = rewrite_with("\r");
  const SerialRun serial = run_on_serial_port(pty, "COM1:9600,N,8,1", expected.size());
  EXPECT_EQ(serial.run.output, "");
  EXPECT_EQ(serial.run.status, 0);
  EXPECT_EQ(serial.received, expected);
  // The line runs at the speed asked (a pseudo-terminal keeps its own data bits and parity).
  const termios modes = pty.slave_modes();
  EXPECT_EQ(::cfgetospeed(&modes), B9600);
}

TEST(DevicesBinary, ASerialPortWithTheOptionLfEndsItsLinesWithCrLf) {
  SKIP_IF_MISSING(support::missing_terminal());
  PtyPair pty;
  const std::string expected = rewrite_with("\r\n");
  const SerialRun serial = run_on_serial_port(pty, "com1:1200,o,7,2,lf", expected.size());
  EXPECT_EQ(serial.run.output, "");
  EXPECT_EQ(serial.received, expected);
  const termios modes = pty.slave_modes();
  EXPECT_EQ(::cfgetospeed(&modes), B1200);
}

// A pseudo-terminal keeps eight data bits and no parity whatever it is asked, so the line
// settings are read from what the run asks of the port.
TEST(DevicesBinary, ASerialPortIsAskedForTheDataBitsParityAndStopBitsOfItsOptionText) {
  SKIP_IF_MISSING(support::missing_terminal());
  SKIP_IF_MISSING(support::missing_tool("strace"));
  const struct {
    const char* target;
    const char* control_modes;  // as strace shows the line settings the run asks for
  } rows[] = {
      {"COM1:9600,N,5,1", "c_cflag=B9600|CS5|CREAD|CLOCAL,"},
      {"COM1:9600,N,6,1", "c_cflag=B9600|CS6|CREAD|CLOCAL,"},
      {"COM1:9600,N,7,2", "c_cflag=B9600|CS7|CSTOPB|CREAD|CLOCAL,"},
      {"COM1:300,E,5,1.5", "c_cflag=B300|CS5|CSTOPB|CREAD|PARENB|CLOCAL,"},
      {"COM1:1200,O,8,1", "c_cflag=B1200|CS8|CREAD|PARENB|PARODD|CLOCAL,"},
      {"COM1:", "c_cflag=B300|CS7|CREAD|PARENB|CLOCAL,"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    PtyPair pty;
    TempDir logs;
    const std::string expected = rewrite_with("\r");
    const SerialRun serial =
        run_on_serial_port(pty, row.target, expected.size(),
                           {"strace", "-o", logs / "log", "-v", "-e", "trace=ioctl"});
    EXPECT_EQ(serial.run.status, 0) << serial.run.output;
    EXPECT_EQ(serial.received, expected);
    std::string set;
    std::istringstream lines(logs.read("log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("TCSETS, {") != std::string::npos) set = line;
    }
    EXPECT_NE(set.find(row.control_modes), std::string::npos) << set;
  }
}

TEST(DevicesBinary, ASerialPortWithNoRoomToSendWithinTheClearToSendTimeIsADeviceTimeout) {
  SKIP_IF_MISSING(support::missing_terminal());
  PtyPair pty;
  pty.make_raw();
  pty.stop_output();
  const SerialRun serial = run_on_serial_port(pty, "COM1:9600,N,8,1,CS200", 1, {}, 2);
  // Step 61 writes the first line.
  EXPECT_EQ(serial.run.output, report_at("Device timeout", 61));
  EXPECT_EQ(serial.run.status, 24);
  EXPECT_EQ(serial.received, "");
}

TEST(DevicesBinary, ABreakWhileASerialPortIsWaitedForEndsTheRunAsABreak) {
  SKIP_IF_MISSING(support::missing_terminal());
  PtyPair pty;
  pty.make_raw();
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nCOM1:\r\n");
  RunOptions options;
  options.environment["KOSLAN_COM1"] = pty.slave_name();
  // The shell writes its process id and becomes the binary, so the test can signal it.
  const std::string pid_file = dir / "pid";
  options.timeout_seconds = 20;
  options.wrapper = {"sh", "-c", "echo $$ > '" + pid_file + "' && exec \"$0\""};
  std::thread peer([&] {
    pty.send(numbered_lines(10, "\r"));
    // Line 11 never comes: wait until the binary has taken the ten lines, then break.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int queued = 0;
      const bool has_pid = dir.exists("pid") && !dir.read("pid").empty();
      if (has_pid && pty.queued_input(&queued) && queued == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(std::stoi(dir.read("pid")), SIGINT);
  });
  const support::RunResult run = run_koslan2(dir.path(), options);
  peer.join();
  EXPECT_EQ(run.output, "*Break*");
  EXPECT_EQ(run.signal, SIGINT);
}

TEST(DevicesBinary, ASerialPortWithABadOptionTextFailsAtStep6WithBadFileName) {
  SKIP_IF_MISSING(support::missing_terminal());
  PtyPair pty;
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\n\"COM1:9600,Q,8,1\"\r\n");
  RunOptions options;
  options.environment["KOSLAN_COM1"] = pty.slave_name();
  EXPECT_EQ(run_koslan2(dir.path(), options).output, report_at(64, 6));
}

TEST(DevicesBinary, ASerialPortThatIsNotThereIsUnavailable) {
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\nCOM2:\r\n");
  RunOptions options;
  options.environment["KOSLAN_COM2"] = dir / "no-such-port";
  EXPECT_EQ(run_koslan2(dir.path(), options).output, report_at(68, 6));
  // A plain file is no serial port.
  dir.write("plain", "");
  options.environment["KOSLAN_COM2"] = dir / "plain";
  EXPECT_EQ(run_koslan2(dir.path(), options).output, report_at(68, 6));
}

TEST(DevicesBinary, TheConsoleAndTheScreenRefuseReadingWithBadFileMode) {
  TempDir dir;
  for (const char* target : {"CONS:", "SCRN:", "cons:x", "Scrn:"}) {
    dir.write("KOSLAN.CFG", std::string("NEW\r\n") + target + "\r\n");
    EXPECT_EQ(run_koslan2(dir.path()).output, report_at(54, 6)) << target;
  }
}

// A terminal named by its Linux path is a character device opened as a file: the binary
// switches it to raw mode while it reads and writes, and puts its modes back when it closes.
TEST(DevicesBinary, ATerminalOpenedByNameIsRawWhileOpenAndPutBackAfterwards) {
  SKIP_IF_MISSING(support::missing_terminal());
  PtyPair pty;
  const termios before = pty.slave_modes();
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\n" + pty.slave_name() + "\r\n");
  const std::string expected = rewrite_with("\r\n");
  std::string received;
  bool went_raw = false;
  std::thread peer([&] {
    went_raw = pty.wait_for_raw(20);
    if (!went_raw) return;
    // A terminal opened by name is read like a file: the byte after each CR is looked at
    // (an LF there belongs to the line end), so the lines are sent with CR LF.
    pty.send(numbered_lines(52, "\r\n"));
    received = pty.receive(expected.size(), 20);
  });
  RunOptions options;
  options.timeout_seconds = 30;
  const support::RunResult run = run_koslan2(dir.path(), options);
  peer.join();
  ASSERT_TRUE(went_raw);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(received, expected);
  const termios after = pty.slave_modes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(DevicesBinary, ATerminalOpenedByNameIsPutBackWhenTheRunFails) {
  SKIP_IF_MISSING(support::missing_terminal());
  PtyPair pty;
  const termios before = pty.slave_modes();
  TempDir dir;
  dir.write("KOSLAN.CFG", "NEW\r\n" + pty.slave_name() + "\r\n");
  std::thread peer([&] {
    if (!pty.wait_for_raw(20)) return;
    // A first line longer than any text value: the run fails while reading it. The bytes
    // it does not take fit in the line's buffer, so the send never blocks.
    pty.send(std::string(33000, 'x'));
  });
  const support::RunResult run = run_koslan2(dir.path());
  peer.join();
  EXPECT_EQ(run.output, report_at(14, 7));
  const termios after = pty.slave_modes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

}  // namespace
