#pragma once
// A launched binary starts as it would from a fresh shell, whatever the test runner inherited:
// every signal at its default action and none blocked. A runner started with SIGINT ignored
// (from nohup or a background job) would otherwise pass the ignored break on to the binary,
// which keeps an ignored disposition as it found it.

#include <signal.h>

namespace support {

// Called in a forked child, right before exec: only async-signal-safe calls.
inline void default_signals_for_child() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &plain, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace support
