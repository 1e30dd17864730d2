// The signals a run takes over: which become break requests, which are ignored, which stay as
// the process was started with, the dispositions put back, and the wait that a break cuts short.
#include "host/posix/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/row_name.h"

namespace {

using host::posix::Signals;
using host::posix::WaitEnd;

// The handler this process has for `signal`.
void (*disposition(int signal))(int) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

// Sets `handler` for `signal` for the life of this object and puts the one before back after.
class Disposition {
 public:
  Disposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &before_);
  }
  ~Disposition() { ::sigaction(signal_, &before_, nullptr); }
  Disposition(const Disposition&) = delete;
  Disposition& operator=(const Disposition&) = delete;

 private:
  int signal_;
  struct sigaction before_ {};
};

extern "C" void test_handler(int) {}

struct EndingRow {
  const char* name;
  int signal;
};

const EndingRow kEnding[] = {
    {"SIGTERM", SIGTERM},     {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
    {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGXCPU", SIGXCPU},
};

class EndingSignal : public ::testing::TestWithParam<EndingRow> {};

TEST_P(EndingSignal, IsABreakRequestTakenOnceAndPutBackAfter) {
  const int signal = GetParam().signal;
  Disposition before(signal, test_handler);
  {
    Signals signals;
    signals.catch_ending();
    ::raise(signal);
    EXPECT_TRUE(Signals::break_pending());
    EXPECT_EQ(Signals::take_interrupt(), 0);
    EXPECT_EQ(Signals::take_terminate(), signal);
    EXPECT_EQ(Signals::take_terminate(), 0);
    EXPECT_FALSE(Signals::break_pending());
    const sigset_t ending = Signals::ending_set();
    EXPECT_EQ(sigismember(&ending, signal), 1);
  }
  EXPECT_EQ(disposition(signal), test_handler);
}

TEST_P(EndingSignal, ThatTheProcessWasStartedIgnoringStaysIgnored) {
  const int signal = GetParam().signal;
  Disposition before(signal, SIG_IGN);
  Signals signals;
  signals.catch_ending();
  EXPECT_EQ(disposition(signal), SIG_IGN);
  ::raise(signal);
  EXPECT_EQ(Signals::take_terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, EndingSignal, ::testing::ValuesIn(kEnding),
                         support::RowName<&EndingRow::name>{});

TEST(Signals, NoOtherSignalEndsTheRunOrIsABreakRequest) {
  const sigset_t ending = Signals::ending_set();
  int members = 0;
  for (int signal = 1; signal < NSIG; ++signal) members += sigismember(&ending, signal) == 1;
  EXPECT_EQ(members, 9);
  EXPECT_EQ(sigismember(&ending, SIGINT), 0);
  EXPECT_EQ(sigismember(&ending, SIGIO), 0);
  EXPECT_EQ(sigismember(&ending, SIGPIPE), 0);
}

TEST(Signals, TheInterruptIsRecordedUntilTakenAndPutBackAfter) {
  Disposition before(SIGINT, test_handler);
  {
    Signals signals;
    signals.catch_interrupt();
    ::raise(SIGINT);
    EXPECT_TRUE(Signals::break_pending());
    EXPECT_EQ(Signals::take_terminate(), 0);
    EXPECT_EQ(Signals::take_interrupt(), SIGINT);
    EXPECT_EQ(Signals::take_interrupt(), 0);
    EXPECT_FALSE(Signals::any_pending());
  }
  EXPECT_EQ(disposition(SIGINT), test_handler);
}

TEST(Signals, AnInterruptTheProcessWasStartedIgnoringStaysIgnored) {
  Disposition before(SIGINT, SIG_IGN);
  Signals signals;
  signals.catch_interrupt();
  EXPECT_EQ(disposition(SIGINT), SIG_IGN);
  ::raise(SIGINT);
  EXPECT_EQ(Signals::take_interrupt(), 0);
}

// An interrupt recorded before the run catches it again is no break of this run.
TEST(Signals, CatchingTheInterruptForgetsOneRecordedBefore) {
  Disposition before(SIGINT, test_handler);
  Signals signals;
  signals.catch_interrupt();
  ::raise(SIGINT);
  signals.catch_interrupt();
  EXPECT_EQ(Signals::take_interrupt(), 0);
}

TEST(Signals, AFileSizeLimitAndABrokenPipeAreIgnoredWhileTheHookIsInPlaceOnly) {
  Disposition pipe_before(SIGPIPE, test_handler);
  Disposition size_before(SIGXFSZ, test_handler);
  {
    Signals signals;
    signals.catch_ending();
    EXPECT_EQ(disposition(SIGXFSZ), SIG_IGN);
    EXPECT_EQ(disposition(SIGPIPE), test_handler) << "before the first write to a stream";
    signals.ignore_broken_pipe();
    EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
  }
  EXPECT_EQ(disposition(SIGPIPE), test_handler);
  EXPECT_EQ(disposition(SIGXFSZ), test_handler);
}

TEST(Signals, InputIsRecordedEvenWhenTheProcessWasStartedIgnoringIt) {
  Disposition before(SIGIO, SIG_IGN);
  {
    Signals signals;
    signals.catch_input();
    ::raise(SIGIO);
    EXPECT_TRUE(Signals::any_pending());
    EXPECT_FALSE(Signals::break_pending()) << "input is no break request";
    EXPECT_TRUE(Signals::take_input());
    EXPECT_FALSE(Signals::take_input());
    Signals::note_input();
    Signals::forget_input();
    EXPECT_FALSE(Signals::take_input());
  }
  EXPECT_EQ(disposition(SIGIO), SIG_IGN);
}

TEST(Signals, AWaitEndsWhenTheDescriptorIsReadyOrTheTimeIsUp) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(Signals::wait_for(ends[0], POLLIN, 50), WaitEnd::timed_out);
  EXPECT_EQ(Signals::wait_for(-1, 0, 50), WaitEnd::timed_out);
  ASSERT_EQ(::write(ends[1], "k", 1), 1);
  EXPECT_EQ(Signals::wait_for(ends[0], POLLIN, -1), WaitEnd::ready);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A wait a break fails to cut short ends at five seconds instead of never.
TEST(Signals, ABreakPendingOrArrivingCutsAWaitShort) {
  Disposition interrupt(SIGINT, test_handler);  // whatever the test runner was started with
  Signals signals;
  signals.catch_ending();
  signals.catch_interrupt();
  {
    SCOPED_TRACE("pending");
    ::raise(SIGINT);
    EXPECT_EQ(Signals::wait_for(-1, 0, 5000), WaitEnd::cut_short);
    EXPECT_EQ(Signals::take_interrupt(), SIGINT);
  }
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const pthread_t waiting = ::pthread_self();
    std::thread breaker([waiting, signal] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::pthread_kill(waiting, signal);
    });
    const WaitEnd end = Signals::wait_for(-1, 0, 5000);
    breaker.join();
    EXPECT_EQ(end, WaitEnd::cut_short);
    Signals::take_interrupt();
    Signals::take_terminate();
  }
}

// A signal that is no break request (input on the terminal, a child's end) leaves the wait
// running to its time.
TEST(Signals, OtherSignalsLeaveAWaitRunning) {
  Signals signals;
  signals.catch_ending();
  signals.catch_input();
  Disposition child(SIGCHLD, test_handler);
  const pthread_t waiting = ::pthread_self();
  std::thread other([waiting] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(waiting, SIGIO);
    ::pthread_kill(waiting, SIGCHLD);
  });
  const WaitEnd end = Signals::wait_for(-1, 0, 400);
  other.join();
  EXPECT_EQ(end, WaitEnd::timed_out);
  Signals::take_input();
}

}  // namespace
