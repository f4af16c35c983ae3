// The queue that raises an engine's host callbacks on a thread of its own:
// what each kind passes on, the order kept, what a host that falls behind
// loses, and that nothing is raised once the queue is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/HostCallbackQueue.h"

namespace zelvo::engine {
namespace {

// What the host heard, in order. The first status callback can be held shut
// so that the test fills the queue behind it.
struct Heard {
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool holdFirst = false;
  bool inFirst = false;
  bool release = false;
  bool firstDone = false;
};
Heard heard;

void Add(const std::string& line) {
  std::lock_guard<std::mutex> lock(heard.lock);
  heard.lines.push_back(line);
}
std::string F(float f) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", f);
  return b;
}

void ZELVO_CALLBACK OnStatus(int32_t e, int32_t code) {
  std::unique_lock<std::mutex> lock(heard.lock);
  if (heard.holdFirst && !heard.firstDone) {
    heard.inFirst = true;
    heard.changed.notify_all();
    heard.changed.wait(lock, [] { return heard.release; });
    heard.firstDone = true;
  }
  heard.lines.push_back("status " + std::to_string(e) + " " + std::to_string(code));
}
void ZELVO_CALLBACK OnState(int32_t e, int32_t control, int32_t value) {
  Add("state " + std::to_string(e) + " " + std::to_string(control) + " " + std::to_string(value));
}
void ZELVO_CALLBACK OnSize(int32_t e, int32_t w, int32_t h) {
  Add("size " + std::to_string(e) + " " + std::to_string(w) + "x" + std::to_string(h));
}
void ZELVO_CALLBACK OnPhone(int32_t e, int32_t position, const char* key, const char* name,
                            int32_t connected) {
  Add("phone " + std::to_string(e) + " " + std::to_string(position) + " " + key + " " + name + " " +
      std::to_string(connected));
}
void ZELVO_CALLBACK OnA(int32_t e, int32_t a, int32_t b, int32_t c, int32_t d) {
  Add("A " + std::to_string(e) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
      std::to_string(c) + " " + std::to_string(d));
}
void ZELVO_CALLBACK OnB(int32_t e, float a, float b, float c, int32_t d) {
  Add("B " + std::to_string(e) + " " + F(a) + " " + F(b) + " " + F(c) + " " + std::to_string(d));
}
void ZELVO_CALLBACK OnC(int32_t e, float a, float b, float c, float d) {
  Add("C " + std::to_string(e) + " " + F(a) + " " + F(b) + " " + F(c) + " " + F(d));
}
void ZELVO_CALLBACK OnD(int32_t e, int32_t a, int32_t b, int32_t c, int32_t d) {
  Add("D " + std::to_string(e) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
      std::to_string(c) + " " + std::to_string(d));
}

HostCall Status(int32_t code) {
  HostCall c;
  c.kind = HostCall::Kind::kStatus;
  c.ints[0] = code;
  return c;
}
HostCall State(int32_t control, int32_t value) {
  HostCall c;
  c.kind = HostCall::Kind::kState;
  c.ints[0] = control;
  c.ints[1] = value;
  return c;
}
HostCall Size(int32_t w, int32_t h) {
  HostCall c;
  c.kind = HostCall::Kind::kVideoSize;
  c.ints[0] = w;
  c.ints[1] = h;
  return c;
}
HostCall List(std::vector<PhoneListItem> items) {
  HostCall c;
  c.kind = HostCall::Kind::kPhoneList;
  c.list = std::move(items);
  return c;
}
HostCall Relay(HostCall::Kind kind, std::vector<int32_t> ints, std::vector<float> floats) {
  HostCall c;
  c.kind = kind;
  for (size_t i = 0; i < ints.size(); ++i) c.ints[i] = ints[i];
  for (size_t i = 0; i < floats.size(); ++i) c.floats[i] = floats[i];
  return c;
}

class HostCallbackQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(heard.lock);
    heard.lines.clear();
    heard.holdFirst = heard.inFirst = heard.release = heard.firstDone = false;
    callbacks.status = OnStatus;
    callbacks.state = OnState;
    callbacks.videoSize = OnSize;
    callbacks.phoneList = OnPhone;
    callbacks.relayA = OnA;
    callbacks.relayB = OnB;
    callbacks.relayC = OnC;
    callbacks.relayD = OnD;
  }
  void TearDown() override { Release(); }
  // Holds the delivery thread in the callback of the status `code` pushed here.
  void HoldIn(HostCallbackQueue& q, int32_t code) {
    {
      std::lock_guard<std::mutex> lock(heard.lock);
      heard.holdFirst = true;
    }
    q.Push(Status(code));
    std::unique_lock<std::mutex> lock(heard.lock);
    ASSERT_TRUE(
        heard.changed.wait_for(lock, std::chrono::seconds(30), [] { return heard.inFirst; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(heard.lock);
    heard.release = true;
    heard.changed.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(heard.lock);
    return heard.lines;
  }

  HostCallbacks callbacks;
};

TEST_F(HostCallbackQueueTest, EachKindPassesItsArgumentsInTheOrderRaised) {
  HostCallbackQueue q(2, callbacks);
  q.Push(Status(1));
  q.Push(List({{"42", "Pixel [WiFi]", 1}, {"-7", "Other", 0}}));
  q.Push(State(10, -3));
  q.Push(Size(1280, 720));
  q.Push(Relay(HostCall::Kind::kRelayA, {1, -2, 3, 4}, {}));
  q.Push(Relay(HostCall::Kind::kRelayB, {0, 0, 0, 7}, {0.5f, 1.5f, -2.0f}));
  q.Push(Relay(HostCall::Kind::kRelayC, {}, {1.0f, 0.25f, -1.0f, 100.0f}));
  q.Push(Relay(HostCall::Kind::kRelayD, {5, 6, 7, -8}, {}));
  q.Push(List({}));  // an empty list raises nothing
  q.Push(Status(0));
  ASSERT_TRUE(q.WaitUntilIdle(30000));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "status 2 1",
                         "phone 2 0 42 Pixel [WiFi] 1",
                         "phone 2 1 -7 Other 0",
                         "state 2 10 -3",
                         "size 2 1280x720",
                         "A 2 1 -2 3 4",
                         "B 2 0.5 1.5 -2 7",
                         "C 2 1 0.25 -1 100",
                         "D 2 5 6 7 -8",
                         "status 2 0",
                     }));
  EXPECT_EQ(q.Dropped(), 0u);
}

TEST_F(HostCallbackQueueTest, AHostFarBehindStillHearsEveryChangeAndTheNewestOfEachKind) {
  HostCallbackQueue q(0, callbacks);
  HoldIn(q, 0);
  // The queue fills up behind the stuck callback: nothing is lost yet.
  const int32_t bound = static_cast<int32_t>(HostCallbackQueue::kBound);
  q.Push(Size(640, 480));
  q.Push(Status(1));
  q.Push(List({{"1", "old list", 1}}));
  for (int32_t i = 3; i < bound; ++i) q.Push(State(3, i));
  EXPECT_EQ(q.Dropped(), 0u);
  // Full. A relay report with none of its kind pending is queued all the
  // same; a value of control 3 takes the place of the oldest one.
  q.Push(Relay(HostCall::Kind::kRelayA, {9, 9, 9, 9}, {}));
  q.Push(State(3, bound));
  // A newer list or size replaces the pending one; status changes all stay,
  // a repeat of the last one queued goes.
  q.Push(List({{"2", "new list", 1}}));
  q.Push(Status(0));
  q.Push(Status(1));
  q.Push(Status(1));
  q.Push(Size(1280, 720));
  Release();
  ASSERT_TRUE(q.WaitUntilIdle(30000));

  std::vector<std::string> expected{"status 0 0", "status 0 1"};
  for (int32_t i = 4; i < bound; ++i) expected.push_back("state 0 3 " + std::to_string(i));
  expected.insert(expected.end(),
                  {"A 0 9 9 9 9", "state 0 3 " + std::to_string(bound), "phone 0 0 2 new list 1",
                   "status 0 0", "status 0 1", "size 0 1280x720"});
  EXPECT_EQ(Lines(), expected);
}

// What a host far behind ends with, for mixes of what the engine raises.
// Each heard callback is one the engine raised, in the order raised; the
// host's last word of each kind (each control, each relay, the list, the
// size, the status) is the engine's last; every change of status reaches it
// unless statuses alone overflow the queue.
struct OverflowMix {
  const char* name;
  std::function<void(std::vector<HostCall>&)> make;
  bool everyStatusChange;
};

// The line a callback of `call` writes (lists here have one item).
std::string LineOf(const HostCall& c) {
  switch (c.kind) {
    case HostCall::Kind::kStatus:
      return "status 0 " + std::to_string(c.ints[0]);
    case HostCall::Kind::kState:
      return "state 0 " + std::to_string(c.ints[0]) + " " + std::to_string(c.ints[1]);
    case HostCall::Kind::kVideoSize:
      return "size 0 " + std::to_string(c.ints[0]) + "x" + std::to_string(c.ints[1]);
    case HostCall::Kind::kPhoneList:
      return "phone 0 0 " + c.list[0].key + " " + c.list[0].name + " " +
             std::to_string(c.list[0].connected);
    case HostCall::Kind::kRelayA:
      return "A 0 " + std::to_string(c.ints[0]) + " " + std::to_string(c.ints[1]) + " " +
             std::to_string(c.ints[2]) + " " + std::to_string(c.ints[3]);
    case HostCall::Kind::kRelayB:
      return "B 0 " + F(c.floats[0]) + " " + F(c.floats[1]) + " " + F(c.floats[2]) + " " +
             std::to_string(c.ints[3]);
    case HostCall::Kind::kRelayC:
      return "C 0 " + F(c.floats[0]) + " " + F(c.floats[1]) + " " + F(c.floats[2]) + " " +
             F(c.floats[3]);
    case HostCall::Kind::kRelayD:
      return "D 0 " + std::to_string(c.ints[0]) + " " + std::to_string(c.ints[1]) + " " +
             std::to_string(c.ints[2]) + " " + std::to_string(c.ints[3]);
  }
  return {};
}

// What a line is the newest of: its kind, and for state its control.
std::string KeyOf(const std::string& line) {
  size_t first = line.find(' ');
  if (line.rfind("state ", 0) == 0) return line.substr(0, line.find(' ', first + 1 + 2));
  return line.substr(0, first);
}

std::map<std::string, std::string> LastOfEach(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> last;
  for (const std::string& l : lines) last[KeyOf(l)] = l;
  return last;
}

// The statuses in order, repeats in a row folded into one.
std::vector<std::string> StatusChanges(const std::vector<std::string>& lines) {
  std::vector<std::string> changes;
  for (const std::string& l : lines) {
    if (l.rfind("status ", 0) == 0 && (changes.empty() || changes.back() != l)) {
      changes.push_back(l);
    }
  }
  return changes;
}

bool IsInOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t at = 0;
  for (const std::string& l : part) {
    while (at < whole.size() && whole[at] != l) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

TEST_F(HostCallbackQueueTest, WhatAHostFarBehindEndsWith) {
  const int32_t flood = static_cast<int32_t>(HostCallbackQueue::kBound) + 76;
  const std::vector<OverflowMix> mixes = {
      {"one value of a control, then a flood of another",
       [&](std::vector<HostCall>& v) {
         v.push_back(State(2, 7));
         for (int32_t i = 0; i < flood; ++i) v.push_back(State(3, i));
       },
       true},
      {"status changes late in a flood of reports",
       [&](std::vector<HostCall>& v) {
         for (int32_t i = 0; i < flood; ++i) {
           v.push_back(State(3, i));
           if (i == 200 || i == flood - 30 || i == flood - 20 || i == flood - 10) {
             v.push_back(Status(i == 200 || i == flood - 20 ? 1 : 0));
           }
         }
       },
       true},
      {"status 1 at every refresh, then the link ends and comes back",
       [&](std::vector<HostCall>& v) {
         for (int32_t i = 0; i < 2 * flood; ++i) {
           v.push_back(State(i % 2 == 0 ? 4 : 11, i));
           if (i % 10 == 0) v.push_back(Status(1));
         }
         v.push_back(Status(0));
         v.push_back(State(4, -1));
         v.push_back(Status(1));
       },
       true},
      {"every relay kind, lists and sizes among a flood of one relay",
       [&](std::vector<HostCall>& v) {
         for (int32_t i = 0; i < flood; ++i) {
           v.push_back(Relay(HostCall::Kind::kRelayA, {i, 0, 0, 1}, {}));
           if (i % 100 == 0) v.push_back(List({{std::to_string(i), "Phone", 1}}));
           if (i % 50 == 0) v.push_back(Size(i % 100 == 0 ? 640 : 1280, 480));
         }
         v.push_back(Relay(HostCall::Kind::kRelayB, {0, 0, 0, 2}, {0.5f, 1.0f, 1.5f}));
         v.push_back(Relay(HostCall::Kind::kRelayC, {}, {1.0f, 2.0f, 3.0f, 4.0f}));
         for (int32_t i = 0; i < 300; ++i) v.push_back(Relay(HostCall::Kind::kRelayD, {i}, {}));
         v.push_back(Relay(HostCall::Kind::kRelayA, {-1, -1, -1, -1}, {}));
       },
       true},
      {"statuses alone, far past the bound",
       [&](std::vector<HostCall>& v) {
         for (int32_t i = 0; i < 3 * flood; ++i) v.push_back(Status(i % 3 == 0 ? 0 : 1));
       },
       false},
  };
  for (const OverflowMix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    SetUp();
    auto q = std::make_unique<HostCallbackQueue>(0, callbacks);
    HoldIn(*q, 0);
    std::vector<HostCall> calls{Status(0)};  // the one under way
    mix.make(calls);
    std::vector<std::string> raised;
    for (size_t i = 0; i < calls.size(); ++i) {
      raised.push_back(LineOf(calls[i]));
      if (i > 0) q->Push(calls[i]);
    }
    Release();
    ASSERT_TRUE(q->WaitUntilIdle(30000));
    std::vector<std::string> lines = Lines();
    EXPECT_TRUE(IsInOrderWithin(lines, raised)) << "out of order or never raised";
    EXPECT_EQ(LastOfEach(lines), LastOfEach(raised));
    if (mix.everyStatusChange) {
      EXPECT_EQ(StatusChanges(lines), StatusChanges(raised));
    }
    // Bounded: at most the bound of statuses and the bound of the rest.
    EXPECT_LE(lines.size(), 2 * HostCallbackQueue::kBound + 16);
    q.reset();
  }
}

TEST_F(HostCallbackQueueTest, OnlyReportsBeyondTheBoundKeepTheNewest) {
  HostCallbackQueue q(1, callbacks);
  HoldIn(q, 0);
  // Only state beyond the bound: the queue never grows past it.
  const int32_t bound = static_cast<int32_t>(HostCallbackQueue::kBound);
  for (int32_t i = 0; i < 3 * bound; ++i) q.Push(State(3, i));
  EXPECT_EQ(q.Dropped(), static_cast<uint64_t>(2 * bound));
  Release();
  ASSERT_TRUE(q.WaitUntilIdle(30000));
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), HostCallbackQueue::kBound + 1);
  EXPECT_EQ(lines[1], "state 1 3 " + std::to_string(2 * bound));
  EXPECT_EQ(lines.back(), "state 1 3 " + std::to_string(3 * bound - 1));
}

TEST_F(HostCallbackQueueTest, ClosingWaitsForTheCallbackUnderWayAndRaisesNothingMore) {
  auto q = std::make_unique<HostCallbackQueue>(3, callbacks);
  HoldIn(*q, 0);
  q->Push(State(3, 1));
  q->Push(State(3, 2));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Release();
  });
  q->Close();  // returns only once the held callback has
  EXPECT_EQ(Lines(), std::vector<std::string>{"status 3 0"});
  q->Push(State(3, 3));  // ignored
  EXPECT_TRUE(q->WaitUntilIdle(1000));
  q.reset();
  releaser.join();
  EXPECT_EQ(Lines(), std::vector<std::string>{"status 3 0"});
}

TEST_F(HostCallbackQueueTest, ACallbackClearedWhileQueuedIsSkipped) {
  HostCallbackQueue q(0, callbacks);
  HoldIn(q, 0);
  q.Push(State(3, 1));
  q.Push(Relay(HostCall::Kind::kRelayD, {1, 2, 3, 4}, {}));
  callbacks.state = nullptr;  // as SetCallback with null would
  Release();
  ASSERT_TRUE(q.WaitUntilIdle(30000));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"status 0 0", "D 0 1 2 3 4"}));
}

}  // namespace
}  // namespace zelvo::engine
