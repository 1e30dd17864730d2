#include "host/posix/signals.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace host::posix {
namespace {

// The signals that would end the process; while the hook is in place they are break requests.
constexpr std::array<int, 9> kEndingSignals{SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                                            SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// What the signal handlers leave for the step poll; nothing else is touched in a handler.
volatile sig_atomic_t g_interrupt = 0;  // the signal number of a pending SIGINT
volatile sig_atomic_t g_terminate = 0;  // the signal number of a pending ending signal
volatile sig_atomic_t g_input = 0;      // the terminal may hold input (SIGIO)

extern "C" void on_interrupt(int signal) {
  g_interrupt = signal;
}
extern "C" void on_terminate(int signal) {
  g_terminate = signal;
}
extern "C" void on_input(int) {
  g_input = 1;
}

// Installs `handler` for `saved.signal`, saving what was there. A signal the process was
// started ignoring stays ignored when `keep_ignored`; returns whether the handler is in place.
bool install(void (*handler)(int), struct sigaction& saved, int signal, bool keep_ignored) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal, &action, &saved) != 0) return false;
  if (keep_ignored && saved.sa_handler == SIG_IGN) {
    ::sigaction(signal, &saved, nullptr);
    return false;
  }
  return true;
}

}  // namespace

Signals::Signals() : ignored_{{{SIGPIPE, {}, false}, {SIGXFSZ, {}, false}}} {
  static_assert(std::tuple_size_v<decltype(ending_)> == kEndingSignals.size());
  for (std::size_t i = 0; i < ending_.size(); ++i) ending_[i] = {kEndingSignals[i], {}, false};
}

Signals::~Signals() {
  put_back(interrupt_);
  for (Saved& ending : ending_) put_back(ending);
  for (Saved& ignored : ignored_) put_back(ignored);
  put_back(input_);
}

void Signals::put_back(Saved& saved) {
  if (saved.changed) ::sigaction(saved.signal, &saved.action, nullptr);
  saved.changed = false;
}

void Signals::catch_interrupt() {
  g_interrupt = 0;
  if (interrupt_.changed) return;
  interrupt_.changed = install(on_interrupt, interrupt_.action, SIGINT, true);
}

void Signals::catch_ending() {
  for (Saved& ending : ending_) {
    if (ending.changed) continue;
    ending.changed = install(on_terminate, ending.action, ending.signal, true);
  }
  ignore(ignored_[1]);
}

void Signals::ignore_broken_pipe() {
  ignore(ignored_[0]);
}

void Signals::ignore(Saved& saved) {
  if (saved.changed) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  saved.changed = ::sigaction(saved.signal, &ignore, &saved.action) == 0;
}

void Signals::catch_input() {
  if (input_.changed) return;
  input_.changed = install(on_input, input_.action, SIGIO, false);
}

int Signals::take_interrupt() {
  const int signal = g_interrupt;
  g_interrupt = 0;
  return signal;
}

int Signals::take_terminate() {
  const int signal = g_terminate;
  g_terminate = 0;
  return signal;
}

bool Signals::take_input() {
  const bool input = g_input != 0;
  g_input = 0;
  return input;
}

void Signals::note_input() {
  g_input = 1;
}

void Signals::forget_input() {
  g_input = 0;
}

bool Signals::any_pending() {
  return g_interrupt != 0 || g_terminate != 0 || g_input != 0;
}

bool Signals::break_pending() {
  return g_interrupt != 0 || g_terminate != 0;
}

sigset_t Signals::ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

WaitEnd Signals::wait_for(int fd, short events, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  sigset_t breaks = ending_set();
  sigaddset(&breaks, SIGINT);
  sigset_t during;
  ::sigprocmask(SIG_BLOCK, &breaks, &during);
  // The flags are read with the break signals blocked; ppoll lets them in only while it
  // sleeps, so one that arrives after the look still ends the sleep.
  sigset_t sleeping = during;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&breaks, signal) == 1) sigdelset(&sleeping, signal);
  }
  WaitEnd end = WaitEnd::ready;
  for (;;) {
    if (break_pending()) {
      end = WaitEnd::cut_short;
      break;
    }
    timespec left{};
    if (timeout_ms >= 0) {
      const auto rest =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      const long long nanoseconds = rest.count() > 0 ? rest.count() : 0;
      left.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
      left.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    }
    pollfd watched{fd, events, 0};
    const int got = ::ppoll(&watched, 1, timeout_ms >= 0 ? &left : nullptr, &sleeping);
    if (got == 0) {
      end = WaitEnd::timed_out;
      break;
    }
    if (got > 0 || errno != EINTR) break;  // ready, or the call itself reports the error
  }
  ::sigprocmask(SIG_SETMASK, &during, nullptr);
  return end;
}

}  // namespace host::posix
