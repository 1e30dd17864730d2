#pragma once
// The console's control events that a run takes over, the Windows form of the signals. Windows
// calls the handler on a thread of its own; it only sets a flag for the step poll and wakes a
// wait. Ctrl+C and Ctrl+Break stand for the interrupt key while the host's break checking is
// off; with it on they are passed on, and Windows ends the process as it ends any console
// program (status 0xC000013A). Closing the console window, logging off and shutting down are
// a break request while the hook is in place: the handler then holds Windows back (which
// would end the process as soon as the handler returns) for the run to end in order, about
// 4 s of the 5 s Windows grants, and then lets it end the process only outside a last step.
//
// A process started with Ctrl+C ignored (a new process group) is never told of Ctrl+C, so it
// stays ignored.

#include <windows.h>

namespace host::win32 {

class CtrlEvents {
 public:
  CtrlEvents();
  ~CtrlEvents();
  CtrlEvents(const CtrlEvents&) = delete;
  CtrlEvents& operator=(const CtrlEvents&) = delete;

  // Ctrl+C and Ctrl+Break are recorded instead of ending the process.
  void catch_interrupt();
  void restore_interrupt();
  // Closing, logging off and shutting down are recorded as a request to end the run.
  void catch_ending();
  void restore_ending();

  // Whether one is pending, cleared by taking it.
  static bool take_interrupt();
  static bool take_terminate();
  // Whether a break request (Ctrl+C, Ctrl+Break or an ending event) waits for the step poll.
  static bool break_pending();
  // Whether an ending event has arrived since catch_ending, taken or not: no wait starts then.
  static bool ending_requested();
  // Signalled when an event is recorded, so that a wait can include it.
  static HANDLE wake_event();

  // Held while a replacement takes the target's place: an ending event lets Windows end the
  // process only before or after it, never during it. Once the handler has let Windows end
  // the process, a last step is no longer allowed to start.
  class LastStep {
   public:
    LastStep();
    ~LastStep();
    LastStep(const LastStep&) = delete;
    LastStep& operator=(const LastStep&) = delete;
    bool allowed() const { return allowed_; }

   private:
    bool allowed_ = true;
  };

  // What Windows calls; public for the tests, which stand in for Windows.
  static BOOL WINAPI handler(DWORD event);

 private:
  void update_handler();
  bool installed_ = false;
};

}  // namespace host::win32
