#pragma once
// The signals a run takes over. Each handler only sets a flag for the step poll: SIGINT stands
// for the interrupt key while the host's break checking is off; the signals that would end the
// process become a break request, so that the run still ends in order and the process then
// ends by that signal; SIGIO tells of input on the terminal. SIGXFSZ is ignored while the hook
// is in place, and SIGPIPE from the first write of that time to anything but a regular file on,
// so that a write past the file-size limit, or a report written to a pipe nobody reads, fails
// as a write instead of ending the process half put back.
//
// Every disposition changed is saved first and put back exactly when this object goes, not
// when the hook is removed: the process ends right after the run puts the host back and takes
// its dispositions with it, so that putting them back one by one would be calls for nothing.

#include <signal.h>

#include <array>
#include <cstdint>

namespace host::posix {

// How a wait for a descriptor ended.
enum class WaitEnd : std::uint8_t { ready, cut_short, timed_out };

class Signals {
 public:
  Signals();
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // SIGINT is recorded instead of ending the process; one the process was started ignoring
  // stays ignored.
  // A disposition already caught stays as it is.
  void catch_interrupt();
  // The ending signals are recorded, SIGXFSZ ignored.
  void catch_ending();
  // SIGPIPE is ignored.
  void ignore_broken_pipe();
  // SIGIO is recorded.
  void catch_input();

  // The signal number of a pending SIGINT or ending signal, cleared by taking it; 0 when none.
  static int take_interrupt();
  static int take_terminate();
  // Input may be waiting on the terminal: set by SIGIO and by whoever wants the next look.
  static bool take_input();
  static void note_input();
  static void forget_input();
  // Whether anything above is pending; read with the signals blocked to wait without a race.
  static bool any_pending();
  // Whether a break request (SIGINT or an ending signal) waits for the step poll.
  static bool break_pending();

  // The ending signals, for a wait that one of them must cut short.
  static sigset_t ending_set();

  // Waits until `fd` is ready for `events` (fd -1: only for the time), at most `timeout_ms`
  // (-1: no limit). A break request that is pending or arrives meanwhile cuts the wait short;
  // other signals do not end it.
  static WaitEnd wait_for(int fd, short events, int timeout_ms);

 private:
  struct Saved {
    int signal;
    struct sigaction action;
    bool changed;  // a disposition of ours is in place
  };
  static void put_back(Saved& saved);
  static void ignore(Saved& saved);

  Saved interrupt_{SIGINT, {}, false};
  std::array<Saved, 9> ending_;
  std::array<Saved, 2> ignored_;  // SIGPIPE, SIGXFSZ
  Saved input_{SIGIO, {}, false};
};

}  // namespace host::posix
