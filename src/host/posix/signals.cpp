#include "host/posix/signals.h"

namespace host::posix {
namespace {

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

Signals::Signals()
    : ending_{{{SIGTERM, {}, false},
               {SIGHUP, {}, false},
               {SIGQUIT, {}, false},
               {SIGUSR1, {}, false},
               {SIGUSR2, {}, false},
               {SIGALRM, {}, false},
               {SIGVTALRM, {}, false},
               {SIGPROF, {}, false},
               {SIGXCPU, {}, false}}},
      ignored_{{{SIGPIPE, {}, false}, {SIGXFSZ, {}, false}}} {}

void Signals::restore(Saved& saved) {
  if (saved.changed) ::sigaction(saved.signal, &saved.action, nullptr);
  saved.changed = false;
}

void Signals::catch_interrupt() {
  g_interrupt = 0;
  interrupt_.changed = install(on_interrupt, interrupt_.action, SIGINT, true);
}

void Signals::restore_interrupt() {
  restore(interrupt_);
}

void Signals::catch_ending() {
  for (Saved& ending : ending_) {
    ending.changed = install(on_terminate, ending.action, ending.signal, true);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (Saved& ignored : ignored_) {
    ignored.changed = ::sigaction(ignored.signal, &ignore, &ignored.action) == 0;
  }
}

void Signals::restore_ending() {
  for (Saved& ending : ending_) restore(ending);
  for (Saved& ignored : ignored_) restore(ignored);
}

void Signals::catch_input() {
  input_.changed = install(on_input, input_.action, SIGIO, false);
}

void Signals::restore_input() {
  restore(input_);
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

bool Signals::terminate_pending() {
  return g_terminate != 0;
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

sigset_t Signals::ending_set() const {
  sigset_t set;
  sigemptyset(&set);
  for (const Saved& ending : ending_) sigaddset(&set, ending.signal);
  return set;
}

}  // namespace host::posix
