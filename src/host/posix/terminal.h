#pragma once
// The controlling terminal: the keyboard hook's key events, the display, the key reads of the
// closing prompt and the keyboard device, and the host's own break checking.
//
// The keyboard is the controlling terminal (/dev/tty), whatever standard input and output are.
// While the hook is in place the terminal runs without line buffering, echo, XON/XOFF flow
// control and CR/LF translation (a key arrives as typed, Enter as CR), with its signal keys on
// and without flushing on them (NOFLSH): Ctrl+C arrives as SIGINT, Ctrl+S as a byte, and keys
// typed before a Ctrl+C stay queued. Input is noticed by SIGIO, so a step poll with nothing
// typed makes no system call. Every terminal setting changed is saved first and put back exactly
// by remove_hook; the signal dispositions go back when the terminal goes (see Signals).
//
// The terminal has one reader: the keys of KYBD:, of the closing prompt and of a file opened on
// the terminal by any of its names all come from here, in the order typed.
//
// Without a controlling terminal (under setsid), the terminal on standard input, if it is one,
// stands in for it. Its signal keys send nothing to a process outside its session, so while the
// hook is in place they are read as keys, taken out of the input and sent to this process as
// the controlling terminal would send them (the interrupt key SIGINT, the quit key SIGQUIT).
//
// A run with neither, or one started in the background of its terminal, has no keys and no
// display: only signals reach the hook.

#include <signal.h>
#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/posix/signals.h"
#include "host/shared/keyboard.h"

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
  // Before a write to anything but a regular file: while the hook is in place, a pipe that
  // nobody reads fails the write instead of ending the process.
  void before_stream_write() {
    if (hooked_) signals_.ignore_broken_pipe();
  }
  void remove_hook();
  std::optional<KeyEvent> next_event();
  void keep_key(char byte) { keys_.give_back(byte); }
  // Blocks until a signal or a key arrives; returns at once when one is already waiting.
  void wait_for_event();
  // The signal behind the last interrupt or terminate event handed out, 0 when none.
  int break_signal() const { return break_signal_; }

  void clear_display();
  void discard_type_ahead();
  // The closing prompt's key: without echo, line buffering or signal keys. Nothing when there
  // is no keyboard, or when a signal that stands for a break request ends the wait.
  std::optional<char> read_key();
  int screen_columns();

  // For the keyboard and screen devices: whether keys can be read, a handle of their own on
  // the terminal, the next key the hook left or that is typed (Ctrl+S stays a pause request
  // for the hook), and a whole write.
  bool has_keyboard() const { return tty_ >= 0 && foreground_ && !hung_up_; }
  // Whether standard input is a terminal, when the terminal had to ask; nothing otherwise.
  std::optional<bool> input_is_terminal() const { return input_is_terminal_; }
  // Whether a descriptor opened by some name is on the keyboard's own terminal.
  bool is_keyboard(int fd) const;
  Handle duplicate();
  std::optional<char> next_key();
  // Whether a break request (SIGINT, an ending signal, the terminal gone) waits for the step
  // poll: what tells a wait for a key that one ended from a run without keys.
  bool break_waiting() const;
  static bool write_all(int fd, std::string_view bytes);

 private:
  // Moves what the terminal holds into the key queue; notes a terminal that has gone away.
  void take_input();
  // Waits until the terminal has input or one of `wake_on` arrives.
  void wait_for_input(const sigset_t& wake_on);
  // The next byte typed, from what was read or by waiting; `keep_pause_keys` leaves Ctrl+S for
  // the hook. Nothing when a break request (SIGINT or an ending signal) arrives or the terminal
  // goes away.
  std::optional<char> await_byte(bool keep_pause_keys);
  void open_stand_in();
  // Takes the stand-in's signal keys out of the `count` bytes read and sends their signals;
  // returns how many bytes are left, in order, at the start.
  std::size_t signal_for_keys(char* bytes, std::size_t count);

  Signals signals_;
  int tty_ = -1;  // the controlling terminal, -1 when there is none
  std::optional<bool> input_is_terminal_;
  bool stand_in_ = false;     // tty_ is the terminal on standard input, not a controlling one
  bool keys_signal_ = false;  // the stand-in's signal keys are being turned into signals
  cc_t interrupt_key_ = 0;
  cc_t quit_key_ = 0;
  bool foreground_ = true;  // the run is in its terminal's foreground process group
  bool hung_up_ = false;
  bool hangup_reported_ = false;
  bool break_checking_ = true;
  int break_signal_ = 0;

  bool hooked_ = false;
  termios saved_modes_{};
  bool modes_changed_ = false;
  bool input_signalled_ = false;  // O_ASYNC is on: SIGIO tells of input
  bool display_coloured_ = false;

  shared::KeyQueue keys_;
};

}  // namespace host::posix
