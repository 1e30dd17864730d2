#include "runtime/console.h"

#include "runtime/failure.h"

namespace runtime {
namespace {

constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr int kPausePasses = 200;
constexpr int kPauseSteps = 1000;

// The empty count-down before the key wait; volatile keeps it from being optimised away.
void count_down() {
  static volatile int counter;
  (void)counter;
  for (int pass = 0; pass < kPausePasses; ++pass) {
    for (int step = 0; step < kPauseSteps; ++step) counter = step;
  }
}

}  // namespace

void Console::start() {
  saved_break_checking_ = host_.break_checking();
  host_.set_break_checking(false);
  started_ = true;
}

// The run never moves its standard input and output, so asking at the end gives the answer
// asking at the start would have given.
ConsoleFlags Console::flags() {
  if (!flags_) {
    flags_ = ConsoleFlags{host_.device_info(host::kStdIn).console_input,
                          host_.device_info(host::kStdOut).console_output};
  }
  return *flags_;
}

// The keyboard hook: records requests by the key and the paused state. Keys it does not
// consume are kept for later readers of the keyboard.
void Console::hook(const host::KeyEvent& event) {
  using Kind = host::KeyEvent::Kind;
  switch (event.kind) {
    case Kind::interrupt:
      if (paused_) {
        requests_.pause_request = true;
      } else {
        requests_.break_request = true;
      }
      return;
    case Kind::pause:
      if (!paused_) requests_.pause_request = true;
      return;
    case Kind::key:
      if (paused_) {
        requests_.pause_request = true;
      } else {
        host_.keep_key(event.byte);
      }
      return;
    case Kind::terminate:
      requests_.break_request = true;
      return;
  }
}

void Console::take_requests() {
  if (requests_.pause_request) {
    requests_.pause_request = false;
    paused_ = !paused_;
  }
  if (requests_.break_request) {
    requests_.break_request = false;
    break_pending_ = true;
    paused_ = false;
  }
}

void Console::step_poll() {
  if (!hook_installed_) {
    host_.install_keyboard_hook();
    hook_installed_ = true;
  }
  for (;;) {
    while (std::optional<host::KeyEvent> event = host_.next_key_event()) hook(*event);
    take_requests();
    if (!paused_) break;
    host_.wait_for_key_event();
  }
  if (break_pending_) {
    break_pending_ = false;
    throw failure::BreakTaken{};
  }
}

void Console::write(std::string_view bytes) {
  for (char byte : bytes) host_.write_console_byte(byte);
}

void Console::closing_prompt() {
  write("\r\n");
  write(kPrompt);
  count_down();
  host_.discard_type_ahead();
  host_.read_key();
  write("\r\n");
}

void Console::restore() {
  if (hook_installed_) {
    host_.remove_keyboard_hook();
    hook_installed_ = false;
  }
  if (started_) {
    host_.set_break_checking(saved_break_checking_);
    started_ = false;
  }
}

}  // namespace runtime
