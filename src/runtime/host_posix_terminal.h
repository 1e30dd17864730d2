#pragma once
// The controlling terminal and the signals: the keyboard hook, the display, the key reads of
// the closing prompt and the keyboard device, and the host's own break checking.
//
// The keyboard is the controlling terminal (/dev/tty), whatever standard input and output are.
// While the hook is in place the terminal runs without line buffering, echo and XON/XOFF flow
// control, with its signal keys on and without flushing on them (NOFLSH): Ctrl+C arrives as
// SIGINT, Ctrl+S as a byte, and keys typed before a Ctrl+C stay queued. Input is noticed by
// SIGIO, so a step poll with nothing typed makes no system call. Every setting changed is saved
// first and put back exactly by remove_hook and set_break_checking(true). SIGPIPE is ignored
// while the hook is in place, so a closed standard output cannot end the run half-restored.
//
// A run without a controlling terminal, or one started in the background of its terminal, has
// no keys and no display: only signals reach the hook.

#include <signal.h>
#include <termios.h>

#include <array>
#include <optional>
#include <string>

#include "runtime/host.h"

namespace host::posix {

class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Off: SIGINT no longer ends the process but is recorded for the step poll. A SIGINT that
  // the process was started ignoring stays ignored.
  bool break_checking() const { return break_checking_; }
  void set_break_checking(bool on);

  void install_hook();
  void remove_hook();
  std::optional<KeyEvent> next_event();
  void keep_key(char byte) { type_ahead_ += byte; }
  // Blocks until a signal or a key arrives; returns at once when one is already waiting.
  void wait_for_event();

  void clear_display();
  void discard_type_ahead();
  // The closing prompt's key: without echo, line buffering or signal keys. Nothing when there
  // is no keyboard, or when SIGTERM or SIGHUP ends the wait.
  std::optional<char> read_key();

  // The keyboard and screen devices: handles of their own, read and written here.
  Result<Handle> open_keyboard();
  Result<Handle> open_screen();
  int screen_columns();
  bool owns(Handle h) const { return h >= 0 && (h == keyboard_ || h == screen_); }
  Result<std::size_t> read(Handle h, std::span<char> buffer);
  Result<std::size_t> write(Handle h, std::span<const char> bytes);
  Fault close(Handle h);

 private:
  bool has_keyboard() const { return tty_ >= 0 && foreground_ && !hung_up_; }
  // Moves what the terminal holds into input_; notes a terminal that has gone away.
  void take_input();
  // Waits until the terminal has input or one of `wake_on` arrives.
  void wait_for_input(const sigset_t& wake_on);
  // The next byte typed, from what was read or by waiting; `keep_pause_keys` leaves Ctrl+S for
  // the hook. Nothing when SIGTERM or SIGHUP arrives or the terminal goes away.
  std::optional<char> await_byte(bool keep_pause_keys);
  void restore_signal(int signal, const struct sigaction& saved);
  sigset_t ending_signal_set() const;

  int tty_ = -1;            // the controlling terminal, -1 when there is none
  bool foreground_ = true;  // the run is in its terminal's foreground process group
  bool hung_up_ = false;
  bool hangup_reported_ = false;
  bool break_checking_ = true;
  struct sigaction saved_interrupt_ {};
  bool interrupt_caught_ = false;

  bool hooked_ = false;
  // The signals that would end the process: each becomes a break request, so that the run
  // still ends in order and the process then ends by that signal.
  struct EndingSignal {
    int signal;
    struct sigaction saved;
    bool caught;
  };
  std::array<EndingSignal, 9> ending_signals_;
  struct sigaction saved_io_ {};
  struct IgnoredSignal {
    int signal;
    struct sigaction saved;
    bool ignored;
  };
  std::array<IgnoredSignal, 2> ignored_signals_;
  termios saved_modes_{};
  bool modes_changed_ = false;
  bool input_signalled_ = false;  // O_ASYNC is on: SIGIO tells of input
  bool display_coloured_ = false;

  std::string input_;       // bytes read from the terminal, not yet handed out
  std::string type_ahead_;  // keys seen by the hook and left for later readers
  Handle keyboard_ = -1;
  Handle screen_ = -1;
};

}  // namespace host::posix
