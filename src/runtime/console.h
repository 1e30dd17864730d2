#pragma once
// The console between the steps of a run: the step poll with its keyboard hook, the screen
// clear, the report output, and the closing prompt.

#include <optional>
#include <string_view>

#include "host/host.h"

namespace runtime {

// Whether standard input and standard output are the console, settled once: when first asked.
// Only the closing prompt after a failure or a break asks, so a successful run does not.
struct ConsoleFlags {
  bool input = false;
  bool output = false;
  bool both() const { return input && output; }
};

// Requests the keyboard hook has recorded and the step poll has not yet taken. Repeated
// presses before a poll merge into one request.
struct RequestFlags {
  bool break_request = false;
  bool pause_request = false;  // a resume request while paused
};

class Console {
 public:
  explicit Console(host::Host& host) : host_(host) {}

  // Start-up: switches the host's own break checking off, saving its setting for restore().
  void start();
  // Runs before each step: takes the recorded requests, holds the run while it is paused, and
  // throws failure::BreakTaken for a pending break. The first poll installs the keyboard hook.
  void step_poll();
  // Blanks the display, cursor top-left; never touches standard output.
  void clear_screen() { host_.clear_display(); }
  // Writes report bytes to standard output, one byte at a time, without a break check.
  void write(std::string_view bytes);
  // CR LF, the prompt, a short pause, the type-ahead discarded, one key, CR LF.
  void closing_prompt();
  // Puts back what start-up changed: the keyboard hook, the host's break checking.
  void restore();

  // Asked of the host the first time, the same answer after that.
  ConsoleFlags flags();
  bool paused() const { return paused_; }

 private:
  void hook(const host::KeyEvent& event);
  void take_requests();

  host::Host& host_;
  std::optional<ConsoleFlags> flags_;
  RequestFlags requests_;
  bool paused_ = false;
  bool break_pending_ = false;
  bool hook_installed_ = false;
  bool started_ = false;
  bool saved_break_checking_ = false;
};

}  // namespace runtime
