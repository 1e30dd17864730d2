#pragma once
// Runs the built koslan2 binary with a fresh pseudo-terminal as its controlling terminal, as a
// user at a terminal would: the test types into the terminal, reads what it shows, sends
// signals, waits for the end and compares the terminal's modes before and after.

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <string_view>

namespace support {

// Where a standard stream of the binary goes.
enum class Stream { terminal, file, null_device, pipe_without_reader };

struct PtyOptions {
  Stream input = Stream::terminal;
  Stream output = Stream::terminal;
  std::string input_file;    // standard input's file when input is Stream::file
  std::string output_file;   // standard output's file when output is Stream::file
  bool flow_control = true;  // false: XON/XOFF is switched off before anything is typed
  std::string typed_before;  // typed into the terminal before the binary starts
  std::map<std::string, std::string> environment;  // added to the inherited environment
  // false: the binary gets a session of its own without a controlling terminal (as under
  // setsid), its standard streams still on the terminal.
  bool controlling_terminal = true;
  // true: the binary runs in the background of its terminal, another process group of its
  // session in the foreground (as `koslan2 &` from a shell).
  bool background = false;
};

struct PtyExit {
  bool ended = false;  // false: still running at the timeout (it is then killed)
  int status = -1;     // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it
};

class PtySession {
 public:
  // Starts the binary in `directory`.
  explicit PtySession(const std::string& directory, const PtyOptions& options = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Types bytes into the terminal.
  void type(std::string_view bytes);
  // Sends a signal to the binary itself, as kill does.
  void signal(int number);
  // Closes the terminal's other side, as a terminal window that is closed does.
  void hang_up();
  // Reads what the terminal shows until `pattern` has appeared; false at the timeout.
  bool read_until(std::string_view pattern, int timeout_ms = 10000);
  // Everything the terminal has shown so far (the terminal's output processing applied).
  const std::string& shown() const { return shown_; }
  // Waits until the binary sleeps in system call `number` (SYS_ppoll, SYS_read) after more
  // than `switches` voluntary context switches; false when it ended first or at the timeout.
  bool wait_until_sleeping_in(long number, long switches = -1, int timeout_ms = 10000);
  // The binary's voluntary context switches so far: a sleep that a signal ended counts one.
  long voluntary_switches() const;
  // Waits for the end, reading the terminal meanwhile; kills the binary at the timeout.
  PtyExit wait_for_exit(int timeout_ms = 10000);

  pid_t pid() const { return child_; }
  // The terminal's modes before the binary started, and now.
  const termios& modes_before() const { return modes_before_; }
  termios modes_now() const;

 private:
  void read_available(int timeout_ms);

  int master_ = -1;
  int slave_ = -1;  // kept open so the terminal outlives the binary
  pid_t child_ = -1;
  bool reaped_ = false;
  PtyExit exit_;
  std::string shown_;
  termios modes_before_{};
};

// Whether two sets of terminal modes are the same in every flag and control character.
bool same_modes(const termios& a, const termios& b);

// What the terminal shows for bytes written to it: each LF preceded by a CR (ONLCR).
std::string as_shown(std::string_view bytes);

}  // namespace support
