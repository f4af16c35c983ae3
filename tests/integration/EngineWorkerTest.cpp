// An engine's worker against the real device service: warm-up, events and
// the timing of re-checks.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "engine/Engine.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"

namespace zelvo::engine {
namespace {

std::mutex gLock;
std::vector<std::pair<int32_t, double>> gIdle;  // guarded by gLock: (engine, time) of status 0

void OnStatus(int32_t engine, int32_t code) {
  if (code != ZELVO_STATUS_IDLE) return;
  std::lock_guard<std::mutex> lock(gLock);
  gIdle.emplace_back(engine, platform::MonotonicSeconds());
}

std::vector<std::pair<int32_t, double>> Idle() {
  std::lock_guard<std::mutex> lock(gLock);
  return gIdle;
}

void ClearIdle() {
  std::lock_guard<std::mutex> lock(gLock);
  gIdle.clear();
}

// The warm-up takes 2 s; generous for a loaded machine.
bool WaitUntilWarmedUp(const Engine& e) {
  for (int i = 0; i < 300 && !e.WarmedUp(); ++i) platform::SleepMs(20);
  return e.WarmedUp();
}

TEST(EngineWorker, StopDuringWarmUpHandlesNoEventAndEndsTheWorkerPromptly) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  // Engine 1: its Stop has no discovery to end, only the worker and the link.
  Engine e(1, OnStatus);
  ASSERT_TRUE(e.Open());
  link::PhoneId id;
  id.bytes[0] = 1;
  e.QueueEvent({EngineEvent::kConnect, id});
  e.QueueEvent({EngineEvent::kRecheck, {}});
  ASSERT_FALSE(e.WarmedUp());
  double start = platform::MonotonicSeconds();
  e.Stop();
  double took = platform::MonotonicSeconds() - start;
  EXPECT_FALSE(e.WorkerRunning());
  // The warm-up sleeps in 100 ms steps and looks at the running flag between
  // them; waiting it out would take up to 2 s.
  EXPECT_LT(took, 0.6);
  EXPECT_EQ(e.QueuedEvents(), 2u);  // the worker was still warming up
  EXPECT_TRUE(e.CurrentPhoneId().IsZero());
}

TEST(EngineWorker, EachRecheckMovesTheRefreshOn) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  ClearIdle();
  Engine e(1, OnStatus);
  ASSERT_TRUE(e.Open());
  ASSERT_TRUE(WaitUntilWarmedUp(e));
  e.QueueEvent({EngineEvent::kRecheck, {}});
  platform::SleepMs(500);
  double second = platform::MonotonicSeconds();
  e.QueueEvent({EngineEvent::kRecheck, {}});
  // With no phone, each refresh reports idle and asks again a second later.
  for (int i = 0; i < 60 && Idle().size() < 2; ++i) platform::SleepMs(100);
  e.Stop();
  auto idle = Idle();
  ASSERT_GE(idle.size(), 2u);
  EXPECT_EQ(idle[0].first, 1);
  EXPECT_GT(idle[0].second - second, 1.0);  // one refresh, after the second re-check
  EXPECT_GT(idle[1].second - idle[0].second, 1.0);
}

TEST(EngineWorker, FixedFormatPassesStillHandleEvents) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  ClearIdle();
  Engine e(2, OnStatus);
  e.SetVideoFormat(4);  // no mode known yet: the default
  EXPECT_EQ(e.CurrentMode(), (VideoMode{640, 480, 30.0f}));
  ASSERT_TRUE(e.Open());
  // Before a phone's hello the only mode is the camera's initial 640 x 480,
  // the closest there is to 1280 x 720; chosen but not sent, as no phone streams.
  e.SetVideoFormat(4);
  EXPECT_EQ(e.CurrentMode(), (VideoMode{640, 480, 30.0f}));
  EXPECT_EQ(e.VideoFormatIndex(), 4);
  ASSERT_TRUE(WaitUntilWarmedUp(e));
  e.QueueEvent({EngineEvent::kRecheck, {}});
  for (int i = 0; i < 50 && Idle().empty(); ++i) platform::SleepMs(100);
  e.Stop();
  EXPECT_FALSE(Idle().empty());
}

}  // namespace
}  // namespace zelvo::engine
