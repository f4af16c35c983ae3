#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "support/TestEnvironment.h"

namespace zelvo::platform {
namespace {

using test::ForkChild;
using test::Pipe;
using test::WaitChild;

constexpr int kLong = 20000;  // a time-out that is never meant to pass

// A child that opens the event and waits for it: exit 0 when released, 1 on time-out.
pid_t ForkWaiter(const std::string& name, int timeoutMs = kLong) {
  return ForkChild([name, timeoutMs] { return CreateNamedEvent(name)->Wait(timeoutMs) ? 0 : 1; });
}

// Lets the waiter get into its wait before the test acts; when that cannot
// be seen, a pause makes it likely (each test also holds without it).
void LetItWait(pid_t waiter) {
  if (!test::WaitUntilInFutex(waiter)) SleepMs(200);
}

class NamedEventTest : public ::testing::Test {
 protected:
  test::TestEnvironment env_;
};

TEST_F(NamedEventTest, StartsNotSignalledAndTimesOut) {
  auto event = CreateNamedEvent("Local\\86A5E7A53B494A4AB6DFCF3422E84227");
  EXPECT_FALSE(event->Wait(0));
  EXPECT_FALSE(event->Wait(100));
  EXPECT_FALSE(event->Wait(-1));
  struct stat info {};
  ASSERT_EQ(
      stat((env_.RuntimeDir() + "/zelvo-webcam/sync/86A5E7A53B494A4AB6DFCF3422E84227").c_str(),
           &info),
      0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NamedEventTest, SetInOneProcessReleasesEveryWaiterInOthers) {
  auto event = CreateNamedEvent("Local\\frame");
  std::vector<pid_t> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(ForkWaiter("frame"));  // prefix is optional
  for (pid_t waiter : waiters) LetItWait(waiter);
  event->Set();
  for (pid_t waiter : waiters) EXPECT_EQ(WaitChild(waiter), 0);
}

TEST_F(NamedEventTest, StaysSetUntilResetForEveryOpening) {
  auto event = CreateNamedEvent("Local\\manual");
  event->Set();
  EXPECT_TRUE(event->Wait(0));
  EXPECT_TRUE(event->Wait(0));  // waiting does not reset it
  EXPECT_TRUE(CreateNamedEvent("Local\\manual")->Wait(0));
  EXPECT_EQ(WaitChild(ForkWaiter("Local\\manual", 0)), 0);
  EXPECT_EQ(WaitChild(ForkWaiter("Local\\manual", 0)), 0);

  // Reset in a child reaches this process.
  pid_t resetter = ForkChild([] {
    CreateNamedEvent("Local\\manual")->Reset();
    return 0;
  });
  ASSERT_EQ(WaitChild(resetter), 0);
  EXPECT_FALSE(event->Wait(0));
  EXPECT_FALSE(event->Wait(50));
  EXPECT_EQ(WaitChild(ForkWaiter("Local\\manual", 50)), 1);
}

TEST_F(NamedEventTest, OpeningAgainDoesNotResetIt) {
  auto event = CreateNamedEvent("Local\\reopen");
  event->Set();
  auto again = CreateNamedEvent("Local\\reopen");
  EXPECT_TRUE(again->Wait(0));
  again->Reset();
  EXPECT_FALSE(event->Wait(0));
}

TEST_F(NamedEventTest, SetThenResetStillReleasesThoseAlreadyWaiting) {
  // As with a Windows manual-reset event: a Set releases every thread that is
  // waiting at that moment, even when a Reset follows before they run.
  auto event = CreateNamedEvent("Local\\pulse");
  pid_t waiter = ForkWaiter("Local\\pulse");
  LetItWait(waiter);
  event->Set();
  event->Reset();
  EXPECT_EQ(WaitChild(waiter), 0);
  EXPECT_FALSE(event->Wait(0));
}

TEST_F(NamedEventTest, AKilledWaiterLeavesItWorking) {
  auto event = CreateNamedEvent("Local\\killed");
  for (int i = 0; i < 3; ++i) {
    pid_t doomed = ForkWaiter("Local\\killed");
    LetItWait(doomed);
    kill(doomed, SIGKILL);
    EXPECT_EQ(WaitChild(doomed), test::kChildDidNotExit);
  }
  pid_t waiter = ForkWaiter("Local\\killed");
  LetItWait(waiter);
  event->Set();  // must neither block nor miss the live waiter
  EXPECT_EQ(WaitChild(waiter), 0);
  event->Reset();
  EXPECT_FALSE(event->Wait(10));
}

TEST_F(NamedEventTest, ThreadsOfOneProcessAreReleasedToo) {
  auto event = CreateNamedEvent("Local\\threads");
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto own = CreateNamedEvent("Local\\threads");
      if (own->Wait(kLong)) released.fetch_add(1, std::memory_order_relaxed);
    });
  }
  SleepMs(50);
  event->Set();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(released.load(), 4);
}

TEST_F(NamedEventTest, ProcessesCreatingItAtOnceShareOneEvent) {
  constexpr int kChildren = 12;
  Pipe start;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(ForkChild([&] {
      start.CloseWrite();
      start.Receive();
      return CreateNamedEvent("Local\\together")->Wait(kLong) ? 0 : 1;
    }));
  }
  start.CloseWrite();
  for (pid_t child : children) LetItWait(child);
  CreateNamedEvent("Local\\together")->Set();
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(NamedEventTest, NameHeldByAMutexIsNotAnEvent) {
  auto mutex = CreateNamedMutex("Local\\owner");
  auto event = CreateNamedEvent("Local\\owner");
  event->Set();
  EXPECT_FALSE(event->Wait(0));
  ASSERT_TRUE(mutex->Lock(0));
  mutex->Unlock();
}

class UnusableEventNames : public NamedEventTest,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(UnusableEventNames, GiveAnEventThatFailsEveryWait) {
  auto event = CreateNamedEvent(GetParam());
  ASSERT_NE(event, nullptr);
  event->Set();
  EXPECT_FALSE(event->Wait(0));
  EXPECT_FALSE(event->Wait(kLong));  // fails at once, not after the time-out
  event->Reset();
}

INSTANTIATE_TEST_SUITE_P(Names, UnusableEventNames,
                         ::testing::Values("", "Local\\", "Local\\a/b", "Local\\..",
                                           "Local\\sp ace", "Global\\x", "Local\\a\\b",
                                           std::string("Local\\a\0b", 9)));

}  // namespace
}  // namespace zelvo::platform
