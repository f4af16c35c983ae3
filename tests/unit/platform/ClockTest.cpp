#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "platform/Clock.h"

namespace zelvo::platform {
namespace {

constexpr const char* kFreshProcessVariable = "ZELVO_TEST_CLOCK_FRESH_PROCESS";

TEST(ClockTest, NeverGoesBackwardsOnAnyThread) {
  std::atomic<bool> backwards{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&backwards] {
      double previous = MonotonicSeconds();
      for (int i = 0; i < 100000; ++i) {
        double now = MonotonicSeconds();
        if (now < previous) backwards.store(true, std::memory_order_relaxed);
        previous = now;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(backwards.load());
  EXPECT_GE(MonotonicSeconds(), 0.0);
}

TEST(ClockTest, SleepLastsAtLeastTheTimeAsked) {
  for (int ms : {1, 15, 120}) {
    double before = MonotonicSeconds();
    SleepMs(ms);
    EXPECT_GE(MonotonicSeconds() - before, ms / 1000.0) << ms << " ms";
  }
}

TEST(ClockTest, SleepOfNothingOrLessReturns) {
  // A negative time must not turn into an enormous sleep (the test would hang).
  SleepMs(0);
  SleepMs(-1);
  SleepMs(-2147483647);
  SUCCEED();
}

void IgnoreAlarm(int) {}

TEST(ClockTest, SleepGoesOnAfterASignal) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = IgnoreAlarm;  // no SA_RESTART: the signal interrupts nanosleep
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  double before = MonotonicSeconds();
  SleepMs(200);
  double slept = MonotonicSeconds() - before;
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(slept, 0.2);
}

// Runs in a fresh process (see the next test): there, these calls are the
// process's first uses of the clock, made by several threads at once.
TEST(ClockFreshProcess, FirstUseFromManyThreads) {
  if (getenv(kFreshProcessVariable) == nullptr) GTEST_SKIP() << "run by ClockTest.FirstUse...";
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<double> first(kThreads), later(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1, std::memory_order_acq_rel);
      while (ready.load(std::memory_order_acquire) < kThreads) {
      }
      first[t] = MonotonicSeconds();
      later[t] = MonotonicSeconds();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // Counted from one shared base set at the first use: small and never negative.
    EXPECT_GE(first[t], 0.0) << t;
    EXPECT_LT(first[t], 30.0) << t;
    EXPECT_GE(later[t], first[t]) << t;
  }
  test::MarkChildRan();
}

TEST(ClockTest, FirstUseInAFreshProcessStartsNearZeroOnEveryThread) {
  EXPECT_EQ(test::RunSelf("ClockFreshProcess.*", {std::string(kFreshProcessVariable) + "=1"}), 0);
}

}  // namespace
}  // namespace zelvo::platform
