#pragma once
// The console: the keyboard hook's key events, the display, the key reads of the closing
// prompt and the keyboard device, and the host's own break checking.
//
// The keyboard is the console's input (CONIN$) and the display its active screen buffer
// (CONOUT$), whatever standard input and output are. While the hook is in place the console's
// input runs without line editing and echo, with Ctrl+C still processed, so that Ctrl+C and
// Ctrl+Break arrive as control events while Ctrl+S and Pause arrive as keys; both of these are
// the pause key, which reads as the byte Ctrl+S (0x13). A key reads as the bytes of its
// character in the console's input code page; a key without a character (a cursor or function
// key) reads as a NUL byte, and Shift, Ctrl, Alt, the lock keys and Insert read as nothing.
// Every mode changed is saved first and put back exactly by remove_hook.
//
// A process without a console has no keys and no display: only control events reach the hook.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/shared/keyboard.h"
#include "host/win32/ctrl_events.h"

namespace host::win32 {

// The bytes a key event reads as, by the rules above; nothing for a release or a silent key.
std::string key_bytes(const KEY_EVENT_RECORD& key);

class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Off: Ctrl+C and Ctrl+Break no longer end the process but are recorded for the step poll.
  bool break_checking() const { return break_checking_; }
  void set_break_checking(bool on);

  void install_hook();
  void remove_hook();
  std::optional<KeyEvent> next_event();
  void keep_key(char byte) { keys_.give_back(byte); }
  // Blocks until a control event or a key arrives; returns at once when one is waiting.
  void wait_for_event();

  void clear_display();
  void discard_type_ahead();
  // The closing prompt's key: without echo and line editing, Ctrl+C a key like any other.
  // Nothing when there is no keyboard, or when a break request (Ctrl+Break, the console being
  // closed) ends the wait.
  std::optional<char> read_key();
  int screen_columns();

  // For the keyboard and screen devices: whether there is a keyboard and a display, the next
  // key the hook left or that is typed (the pause key stays a pause request for the hook),
  // and a whole write to the display.
  bool has_keyboard() const { return input_ != INVALID_HANDLE_VALUE && !input_lost_; }
  bool has_display() const { return output_ != INVALID_HANDLE_VALUE; }
  HANDLE keyboard() const { return input_; }
  HANDLE display() const { return output_; }
  std::optional<char> next_key();
  // Whether a break request waits for the step poll: what tells a wait for a key that one
  // ended from a run without keys.
  static bool break_waiting() { return CtrlEvents::break_pending(); }
  static bool write_all(HANDLE h, std::string_view bytes);

 private:
  // Moves the key events the console holds into the key queue as bytes.
  void take_input();
  // Waits until the console has input or a control event arrives.
  void wait_for_input();
  // The next byte typed, from what was read or by waiting; `keep_pause_keys` leaves the pause
  // key for the hook. Nothing when a break request arrives or the console's input fails.
  std::optional<char> await_byte(bool keep_pause_keys);

  CtrlEvents events_;
  HANDLE input_ = INVALID_HANDLE_VALUE;   // CONIN$, when there is a console
  HANDLE output_ = INVALID_HANDLE_VALUE;  // CONOUT$
  bool input_lost_ = false;               // reading the console's input failed
  bool break_checking_ = true;

  bool hooked_ = false;
  DWORD saved_mode_ = 0;
  bool mode_changed_ = false;
  WORD saved_attributes_ = 0;
  bool display_coloured_ = false;

  shared::KeyQueue keys_;
};

}  // namespace host::win32
