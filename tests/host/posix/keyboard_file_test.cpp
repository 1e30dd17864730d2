// Which files opened by name the Linux host reads as the keyboard: only those on the keyboard's
// own terminal, by whatever name, never another terminal. Each case runs in a child in a session
// of its own whose keyboard is a fresh pty, as its controlling terminal or, without one, as the
// terminal on standard input.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix/console_devices.h"
#include "host/posix/terminal.h"

namespace {

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    name_ = ::ptsname(master_);
    slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open " + name_);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }
  const std::string& name() const { return name_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// For each name: "k" when a file opened by it is read as the keyboard, "-" when it is not.
std::string keyboard_files_in_child(const Pty& keyboard, bool controlling,
                                    const std::vector<std::string>& names) {
  int answer[2];
  if (::pipe(answer) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (controlling) ::ioctl(keyboard.slave(), TIOCSCTTY, 0);
    ::dup2(keyboard.slave(), STDIN_FILENO);
    ::close(answer[0]);
    std::string text;
    {
      host::posix::Terminal terminal;
      host::posix::ConsoleDevices devices(terminal);
      terminal.install_hook();
      for (const std::string& name : names) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) devices.note_opened(fd);
        text += fd >= 0 && devices.is_keyboard_file(fd) ? "k" : "-";
        if (fd >= 0) devices.forget(fd);
        if (fd >= 0) ::close(fd);
      }
      terminal.remove_hook();
    }
    [[maybe_unused]] const ssize_t put = ::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[64];
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(answer[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

TEST(KeyboardFiles, OnTheControllingTerminalByAnyNameButNoOtherTerminal) {
  Pty keyboard;
  Pty other;
  EXPECT_EQ(keyboard_files_in_child(keyboard, true,
                                    {"/dev/tty", keyboard.name(), other.name(), "/dev/null"}),
            "kk--");
}

TEST(KeyboardFiles, WithoutAControllingTerminalOnTheTerminalOnStandardInput) {
  Pty keyboard;
  Pty other;
  EXPECT_EQ(keyboard_files_in_child(keyboard, false, {keyboard.name(), other.name(), "/dev/null"}),
            "k--");
}

}  // namespace
