// The claiming decisions of engines racing each other, driven directly and
// many times over: two refreshes of one engine at once, a link that fails
// before its connection call has returned, and one engine taking a phone
// over from another that has moved on. Engines 1 and 2 are used, so that no
// discovery runs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "link/PhoneDirectory.h"
#include "peers/PeerSupport.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

link::PhoneDirectory& Directory() {
  return link::PhoneDirectory::Instance();
}

std::optional<link::PhoneEntry> Entry(const link::PhoneId& id) {
  std::lock_guard<std::mutex> lock(Directory().Lock());
  if (const link::PhoneEntry* e = Directory().Find(id)) return *e;
  return std::nullopt;
}

// Runs `fn` on two threads released together.
template <class Fn>
void TwiceAtOnce(Fn fn) {
  std::atomic<int> ready{0};
  auto body = [&] {
    ready.fetch_add(1, std::memory_order_acq_rel);
    while (ready.load(std::memory_order_acquire) < 2) {
    }
    fn();
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
}

// A port on 127.0.0.1 that refuses connections at once.
constexpr uint16_t kRefusingPort = 1;

TEST(ClaimRaces, TwoRefreshesAtOnceClaimOnePhone) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  Directory().Clear();
  Engine e(1, nullptr);
  test::AnnounceOnLoopback(e, test::MakePhoneId(0x21, 1), kRefusingPort);
  test::AnnounceOnLoopback(e, test::MakePhoneId(0x22, 2), kRefusingPort);
  ASSERT_TRUE(e.Open());
  // All within the worker's 2 s warm-up: the queue holds what the refreshes
  // queued. A slow machine gets through fewer rounds.
  double opened = platform::MonotonicSeconds();
  int doubleClaims = 0;
  int rounds = 0;
  for (; rounds < 300 && platform::MonotonicSeconds() - opened < 1.2; ++rounds) {
    {
      std::lock_guard<std::mutex> lock(Directory().Lock());
      e.SetCurrentPhoneId({});
    }
    size_t before = e.QueuedEvents();
    TwiceAtOnce([&] { e.Refresh(); });
    // One claim (one Connect); the other refresh finds the engine holding it.
    if (e.QueuedEvents() - before != 1) ++doubleClaims;
  }
  EXPECT_EQ(doubleClaims, 0) << "in " << rounds << " rounds";
  EXPECT_GE(rounds, 20);
  e.Stop();
  Directory().Clear();
}

TEST(ClaimRaces, ALinkThatFailsAtOnceIsNeverLeftClaimed) {
  Directory().Clear();
  Engine e(1, nullptr);  // not opened: nothing claims the phone in between
  link::PhoneId id = test::MakePhoneId(0x23, 3);
  test::AnnounceOnLoopback(e, id, kRefusingPort);
  int stuck = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(e.ConnectToPhone(id));
    // The connection is refused on the transport's thread, maybe before
    // the call above returned: the entry ends LinkFailed either way.
    bool settled = test::WaitUntil(
        [&] {
          auto entry = Entry(id);
          return entry && entry->state == link::PhoneState::LinkFailed;
        },
        2000);
    if (!settled) ++stuck;
    std::lock_guard<std::mutex> lock(Directory().Lock());
    if (link::PhoneEntry* entry = Directory().Find(id)) {
      entry->state = link::PhoneState::Idle;
      entry->wifiScore = 0;  // many failures would forget its address
    }
  }
  EXPECT_EQ(stuck, 0);
  e.Disconnect();
  Directory().Clear();
}

// Engine 2 holds phone Q. A take-over of phone P (which engine 2 held a
// moment ago) lets go of nothing; a take-over of Q ends exactly that link,
// and engine 2's camera is back on the idle screen.
TEST(ClaimRaces, ATakeOverEndsOnlyTheLinkOfThePhoneTakenOver) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  Directory().Clear();
  test::PhoneProcess phone({"--id", "24000000000000000000000000000004", "--no-audio"});
  ASSERT_TRUE(phone.Ready());
  Engine e(2, nullptr);
  ASSERT_TRUE(e.Open());
  link::PhoneId q = test::MakePhoneId(0x24, 4);
  test::AnnounceOnLoopback(e, q, phone.LinkPort());
  ASSERT_TRUE(phone.WaitForEvent("format_request", 1, 30000));
  ASSERT_TRUE(test::WaitUntil([&] { return e.Output()->streaming.load(); }));

  e.LetGo(test::MakePhoneId(0x25, 5));
  platform::SleepMs(300);
  EXPECT_EQ(e.CurrentPhoneId(), q);
  EXPECT_TRUE(e.ActiveTransport() != nullptr);
  EXPECT_TRUE(e.Output()->streaming.load());
  EXPECT_EQ(phone.Count("disconnected"), 0u);

  e.LetGo(q);
  EXPECT_TRUE(phone.WaitForEvent("disconnected"));
  EXPECT_TRUE(e.CurrentPhoneId().IsZero());
  EXPECT_TRUE(e.ActiveTransport() == nullptr);
  EXPECT_FALSE(e.Output()->streaming.load());
  auto entry = Entry(q);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state, link::PhoneState::Idle);
  e.Stop();
  Directory().Clear();
}

}  // namespace
}  // namespace zelvo::engine
