#include "host/win32/ctrl_events.h"

#include <atomic>

namespace host::win32 {
namespace {

// What the handler leaves for the step poll; nothing else is touched on Windows' thread.
std::atomic<bool> g_interrupt_caught{false};
std::atomic<bool> g_ending_caught{false};
std::atomic<bool> g_interrupt{false};
std::atomic<bool> g_terminate{false};
std::atomic<bool> g_ended{false};  // an ending event arrived; stays set
HANDLE g_wake = nullptr;           // auto-reset; created before the handler is installed
// Held while a replacement takes the target's place; once the ending handler has closed the
// last steps, none starts any more.
SRWLOCK g_last_step = SRWLOCK_INIT;
std::atomic<bool> g_last_steps_closed{false};

// How long the handler holds Windows back at an ending event for the run to end in order:
// Windows itself ends the process about 5 s after the event.
constexpr DWORD kEndingHoldMs = 4000;

void wake() {
  if (g_wake != nullptr) ::SetEvent(g_wake);
}

// Windows ends the process when the handler returns, and about 5 s after the event whatever it
// does. The run normally ends itself first, in order (which ends this thread too); the handler
// waits for that for most of the grace, then lets Windows end the process at a moment when no
// replacement is being put in place, and none can start: the target is then the old file or
// the new one, also where Windows lets the process live on (a log-off seen by a process of
// another session).
void hold_for_ending() {
  ::Sleep(kEndingHoldMs);
  ::AcquireSRWLockExclusive(&g_last_step);
  g_last_steps_closed = true;
  ::ReleaseSRWLockExclusive(&g_last_step);
}

}  // namespace

CtrlEvents::LastStep::LastStep() {
  ::AcquireSRWLockExclusive(&g_last_step);
  allowed_ = !g_last_steps_closed;
}

CtrlEvents::LastStep::~LastStep() {
  ::ReleaseSRWLockExclusive(&g_last_step);
}

CtrlEvents::CtrlEvents() {
  if (g_wake == nullptr) g_wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CtrlEvents::~CtrlEvents() {
  restore_ending();
  restore_interrupt();
}

BOOL WINAPI CtrlEvents::handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (!g_interrupt_caught) return FALSE;
      g_interrupt = true;
      wake();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!g_ending_caught) return FALSE;
      g_terminate = true;
      g_ended = true;
      wake();
      hold_for_ending();
      return TRUE;
    default:
      return FALSE;
  }
}

void CtrlEvents::update_handler() {
  const bool wanted = g_interrupt_caught || g_ending_caught;
  if (wanted == installed_) return;
  installed_ = ::SetConsoleCtrlHandler(handler, wanted ? TRUE : FALSE) != 0 ? wanted : installed_;
}

void CtrlEvents::catch_interrupt() {
  g_interrupt = false;
  g_interrupt_caught = true;
  update_handler();
}

void CtrlEvents::restore_interrupt() {
  g_interrupt_caught = false;
  update_handler();
}

void CtrlEvents::catch_ending() {
  g_last_steps_closed = false;
  g_terminate = false;
  g_ended = false;
  g_ending_caught = true;
  update_handler();
}

void CtrlEvents::restore_ending() {
  g_ending_caught = false;
  update_handler();
}

bool CtrlEvents::take_interrupt() {
  return g_interrupt.exchange(false);
}

bool CtrlEvents::take_terminate() {
  return g_terminate.exchange(false);
}

bool CtrlEvents::ending_requested() {
  return g_ended;
}

bool CtrlEvents::break_pending() {
  return g_interrupt || g_terminate;
}

HANDLE CtrlEvents::wake_event() {
  return g_wake;
}

}  // namespace host::win32
