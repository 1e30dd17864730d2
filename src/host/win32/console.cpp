/*
 * Turns the Windows console into a stream of key bytes and break events, and clears, colours and
 * writes to its display. Console records pass through take_input and key_bytes into the queue
 * keys_, from which next_event serves the hook and await_byte serves read_key and next_key. Breaks
 * come separately through CtrlEvents, which next_event and await_byte both check before typed
 * keys. install_hook saves the input mode and clear_display the colours; remove_hook puts both
 * back, so it has to run while the handles are open.
 */
#include "host/win32/console.h"

#include <array>

#include "host/shared/write_all.h"
#include "rules/screen.h"

namespace host::win32 {
namespace {

constexpr WORD kLightGreyOnBlack = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
constexpr DWORD kEventsAtOnce = 64;
// Longer writes go out in pieces: 150000 bytes are offered as 65536, 65536 and 18928 when each
// piece is stored whole.
constexpr DWORD kLargestConsoleWrite = 65536;

// The keys that are no key of their own: they change what other keys mean, or nothing.
constexpr std::array<WORD, 14> kSilentKeys = {
    VK_SHIFT, VK_CONTROL, VK_MENU,    VK_LSHIFT,  VK_RSHIFT, VK_LCONTROL, VK_RCONTROL,
    VK_LMENU, VK_RMENU,   VK_CAPITAL, VK_NUMLOCK, VK_SCROLL, VK_INSERT,   VK_CANCEL,
};

bool is_silent(WORD key) {
  for (WORD silent : kSilentKeys) {
    if (silent == key) return true;
  }
  return key == VK_LWIN || key == VK_RWIN || key == VK_APPS;
}

HANDLE open_console(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

// The bytes one key record stands for, empty for a release or a silent key. A held key can arrive
// as one record with a count, so "a" with a count of 3 gives "aaa".
std::string key_bytes(const KEY_EVENT_RECORD& key) {
  if (!key.bKeyDown || is_silent(key.wVirtualKeyCode)) return {};
  std::string one;
  const bool ctrl = (key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  const bool alt = (key.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  const wchar_t character = key.uChar.UnicodeChar;
  // Windows reports AltGr as Ctrl with Alt, so Alt is ruled out to let AltGr+S type its own
  // character.
  if (key.wVirtualKeyCode == VK_PAUSE || (ctrl && !alt && key.wVirtualKeyCode == 'S')) {
    one = std::string(1, shared::kPauseKey);
  } else if (character == 0) {
    // Keys without a character, such as the arrows and function keys, still count as a key press
    // and give a single NUL byte.
    one = std::string(1, '\0');
  } else {
    char buffer[8];
    const int length = ::WideCharToMultiByte(::GetConsoleCP(), 0, &character, 1, buffer,
                                             sizeof buffer, nullptr, nullptr);
    if (length <= 0) return {};
    one.assign(buffer, static_cast<std::size_t>(length));
  }
  std::string bytes;
  // A count of 0 is taken as one press.
  for (WORD n = 0; n < (key.wRepeatCount == 0 ? 1 : key.wRepeatCount); ++n) bytes += one;
  return bytes;
}

Console::Console() {
  input_ = open_console(L"CONIN$");
  output_ = open_console(L"CONOUT$");
  DWORD mode = 0;
  // Asking for the mode proves that the handle is a console; one that fails is closed and marked
  // invalid, so the destructor does not close it again.
  if (input_ != INVALID_HANDLE_VALUE && !::GetConsoleMode(input_, &mode)) {
    ::CloseHandle(input_);
    input_ = INVALID_HANDLE_VALUE;
  }
  if (output_ != INVALID_HANDLE_VALUE && !::GetConsoleMode(output_, &mode)) {
    ::CloseHandle(output_);
    output_ = INVALID_HANDLE_VALUE;
  }
}

Console::~Console() {
  remove_hook();
  if (!break_checking_) set_break_checking(true);
  if (input_ != INVALID_HANDLE_VALUE) ::CloseHandle(input_);
  if (output_ != INVALID_HANDLE_VALUE) ::CloseHandle(output_);
}

void Console::set_break_checking(bool on) {
  // Without a change nothing is done, so catch_interrupt and restore_interrupt strictly alternate.
  if (on == break_checking_) return;
  break_checking_ = on;
  if (on) {
    events_.restore_interrupt();
  } else {
    events_.catch_interrupt();
  }
}

void Console::install_hook() {
  if (hooked_) return;
  hooked_ = true;
  // Comes before the keyboard check, so a run without a keyboard still has its ending events
  // caught.
  events_.catch_ending();
  if (!has_keyboard() || !::GetConsoleMode(input_, &saved_mode_)) return;
  // Processed input makes Ctrl+C a control event instead of a key; without line input a key can be
  // read before Enter.
  const DWORD mode = (saved_mode_ | ENABLE_PROCESSED_INPUT) &
                     ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  mode_changed_ = ::SetConsoleMode(input_, mode) != 0;
}

void Console::remove_hook() {
  if (!hooked_) return;
  hooked_ = false;
  if (mode_changed_) ::SetConsoleMode(input_, saved_mode_);
  if (display_coloured_) ::SetConsoleTextAttribute(output_, saved_attributes_);
  mode_changed_ = false;
  display_coloured_ = false;
  events_.restore_ending();
}

void Console::take_input() {
  if (!has_keyboard()) return;
  for (;;) {
    DWORD waiting = 0;
    INPUT_RECORD records[kEventsAtOnce];
    DWORD got = 0;
    // Asking for no more records than are waiting keeps ReadConsoleInputW from blocking. With 100
    // waiting, the rounds read 64, then 36, and the next finds none and returns.
    if (!::GetNumberOfConsoleInputEvents(input_, &waiting) ||
        (waiting > 0 &&
         !::ReadConsoleInputW(input_, records, waiting < kEventsAtOnce ? waiting : kEventsAtOnce,
                              &got))) {
      input_lost_ = true;  // the console has gone away
      return;
    }
    if (got == 0) return;
    for (DWORD i = 0; i < got; ++i) {
      if (records[i].EventType == KEY_EVENT) keys_.add_typed(key_bytes(records[i].Event.KeyEvent));
    }
  }
}

std::optional<KeyEvent> Console::next_event() {
  if (CtrlEvents::take_interrupt()) return KeyEvent{KeyEvent::Kind::interrupt, 0};
  if (CtrlEvents::take_terminate()) return KeyEvent{KeyEvent::Kind::terminate, 0};
  take_input();
  return keys_.next_event();
}

void Console::wait_for_input() {
  // The wake event is auto-reset and set after each flag, so an event recorded before the
  // wait begins still ends it.
  if (CtrlEvents::break_pending() || keys_.has_typed()) return;
  // The wake event stands first, so a count of 1 leaves out the keyboard. Any console record ends
  // the wait, even a key release, and the records stay unread until take_input runs.
  HANDLE waits[2] = {CtrlEvents::wake_event(), input_};
  ::WaitForMultipleObjects(has_keyboard() ? 2 : 1, waits, FALSE, INFINITE);
}

void Console::wait_for_event() {
  wait_for_input();
}

// Breaks are checked first in every round, so a break wins over a key already typed. The loop is
// needed because a wait can end on a record that gives no byte.
std::optional<char> Console::await_byte(bool keep_pause_keys) {
  for (;;) {
    if (CtrlEvents::break_pending() || CtrlEvents::ending_requested()) return std::nullopt;
    take_input();
    if (std::optional<char> byte = keys_.take_typed(keep_pause_keys)) return byte;
    if (!has_keyboard()) return std::nullopt;
    wait_for_input();
  }
}

void Console::clear_display() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!has_display() || !::GetConsoleScreenBufferInfo(output_, &info)) return;
  // Covers the whole screen buffer, including what is scrolled out of view: 80 columns by 300 rows
  // make 24000 cells.
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  const COORD origin{0, 0};
  DWORD written = 0;
  ::FillConsoleOutputCharacterW(output_, L' ', cells, origin, &written);
  ::FillConsoleOutputAttribute(output_, kLightGreyOnBlack, cells, origin, &written);
  ::SetConsoleCursorPosition(output_, origin);
  // The colours stay for the run's own output and are put back when the hook goes.
  if (!display_coloured_) saved_attributes_ = info.wAttributes;
  // The call stands first so that it runs every time. A later failure keeps the flag set, and with
  // it the colours saved before the first change.
  display_coloured_ =
      ::SetConsoleTextAttribute(output_, kLightGreyOnBlack) != 0 || display_coloured_;
}

void Console::discard_type_ahead() {
  keys_.discard();
  if (has_keyboard()) ::FlushConsoleInputBuffer(input_);
}

std::optional<char> Console::read_key() {
  if (std::optional<char> key = keys_.take_given_back()) return key;
  if (!has_keyboard()) return std::nullopt;
  DWORD before = 0;
  if (!::GetConsoleMode(input_, &before)) return std::nullopt;
  // With processed input off as well, Ctrl+C arrives here as a key.
  const DWORD key_mode =
      before & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  ::SetConsoleMode(input_, key_mode);
  std::optional<char> key = await_byte(false);
  ::SetConsoleMode(input_, before);
  return key;
}

std::optional<char> Console::next_key() {
  if (std::optional<char> key = keys_.take_given_back()) return key;
  return await_byte(true);
}

int Console::screen_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!has_display() || !::GetConsoleScreenBufferInfo(output_, &info)) return rules::kWideScreen;
  // Both window edges are inclusive: 0 to 79 is 80 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return rules::screen_width(columns);
}

bool Console::write_all(HANDLE h, std::string_view bytes) {
  bool failed = false;
  shared::write_all(bytes, [&](std::span<const char> rest) {
    DWORD put = 0;
    const DWORD size =
        rest.size() > kLargestConsoleWrite ? kLargestConsoleWrite : static_cast<DWORD>(rest.size());
    // A successful write of 0 bytes counts as a failure, since offering the same bytes again could
    // loop forever.
    if (::WriteFile(h, rest.data(), size, &put, nullptr) && put > 0) return shared::Put{put};
    failed = true;
    return shared::Put{0, true};
  });
  return !failed;
}

}  // namespace host::win32
