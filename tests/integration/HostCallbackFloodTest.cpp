// A phone that floods the host with reports (Control and UiRelay messages,
// one callback each) while the host's callback is slow or stuck: the link
// goes on (video acknowledged, a goodbye answered by a new link), and the
// host sees its callbacks in the order the engine raised them; a host that
// keeps up loses none.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "engine/HostCallbackQueue.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

// What the host heard, in order; its state callback can be held shut, as a
// host that is busy elsewhere would.
class Host {
 public:
  static Host& Get() {
    static Host host;
    return host;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.clear();
    values_.clear();
    shut_ = false;
    entered_ = false;
  }
  void Shut() {
    std::lock_guard<std::mutex> lock(lock_);
    shut_ = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(lock_);
    shut_ = false;
    changed_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
  }
  void State(int32_t control, int32_t value) {
    std::unique_lock<std::mutex> lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !shut_; });
    lines_.push_back("state " + std::to_string(control) + " " + std::to_string(value));
    if (control == 3) values_.push_back(value);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
  }
  std::vector<int32_t> Values() {
    std::lock_guard<std::mutex> lock(lock_);
    return values_;
  }

 private:
  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<int32_t> values_;  // of control 3
  bool shut_ = false;
  bool entered_ = false;
};

void OnStatus(int32_t, int32_t code) {
  Host::Get().Add("status " + std::to_string(code));
}
void OnState(int32_t, int32_t control, int32_t value) {
  Host::Get().State(control, value);
}
void OnRelayA(int32_t, int32_t a, int32_t b, int32_t c, int32_t d) {
  Host::Get().Add("relayA " + std::to_string(a) + " " + std::to_string(b) + " " +
                  std::to_string(c) + " " + std::to_string(d));
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

class HostCallbackFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::Get().Reset();
    ASSERT_TRUE(service.Ready()) << service.Failure();
    ASSERT_TRUE(phone.Ready());
    engine = std::make_unique<Engine>(0, OnStatus);
    engine->SetCallbacks(OnState, nullptr, nullptr, OnRelayA, nullptr, nullptr, nullptr);
    ASSERT_TRUE(engine->Open());
    test::AnnounceOnLoopback(*engine, test::MakePhoneId(0x2c, 0x03), phone.LinkPort());
    ASSERT_TRUE(phone.WaitForEvent("frame_ack", 5, 30000));
  }
  void TearDown() override {
    Host::Get().Open();
    if (engine) engine->Stop();
    engine.reset();
  }
  void Dump() {
    std::cerr << engine->DroppedCallbacks() << " dropped; the host heard:\n";
    for (const std::string& l : Host::Get().Lines()) std::cerr << "  " << l << "\n";
  }

  test::DeviceService service;
  test::PhoneProcess phone{{"--id", "2c000000000000000000000000000003", "--name", "Flood"}};
  std::unique_ptr<Engine> engine;
};

TEST_F(HostCallbackFlood, AStuckHostHoldsUpNeitherVideoNorTheNextLink) {
  constexpr int32_t kFlood = 5000;
  Host::Get().Shut();
  phone.Command("control 3 0 " + std::to_string(kFlood));
  ASSERT_TRUE(Host::Get().WaitEntered());
  // The host sits in its first callback. The link still delivers pictures...
  size_t acked = phone.Count("frame_ack");
  EXPECT_TRUE(phone.WaitForEvent("frame_ack", acked + 30, 30000));
  // ... and a goodbye still ends it, and the engine links again.
  phone.Command("goodbye");
  EXPECT_TRUE(phone.WaitForEvent("connected", 2, 30000));
  EXPECT_TRUE(phone.WaitForEvent("format_request", 2, 30000));

  Host::Get().Open();
  ASSERT_TRUE(engine->WaitForCallbacks(30000));
  std::vector<int32_t> values = Host::Get().Values();
  ASSERT_FALSE(values.empty());
  // In the order sent; the first (under way when the host stuck) and the
  // newest are there; the host fell behind by at most the bound, and what it
  // missed is counted.
  EXPECT_EQ(values.front(), 0);
  EXPECT_EQ(values.back(), kFlood - 1);
  for (size_t i = 1; i < values.size(); ++i) ASSERT_LT(values[i - 1], values[i]) << i;
  EXPECT_LE(values.size(), HostCallbackQueue::kBound + 1);
  EXPECT_GE(engine->DroppedCallbacks(), static_cast<uint64_t>(kFlood) - values.size());
  // The end of the first link comes after every report of it.
  std::vector<std::string> lines = Host::Get().Lines();
  size_t last = IndexOf(lines, "state 3 " + std::to_string(kFlood - 1));
  EXPECT_LT(IndexOf(lines, "status 0", last), lines.size());
  if (HasFailure()) Dump();
}

TEST_F(HostCallbackFlood, AHostThatKeepsUpHearsEveryReportInOrder) {
  // Fewer than the bound, so nothing may go even if the host were slow.
  // (Controls 3 and 10: the engine itself sends the phone 2 and 4, which the
  // phone reports back.)
  phone.Command("control 3 0 700");
  phone.Command("relay a 1 2 3 4");
  phone.Command("control 10 0 300");
  std::vector<std::string> expected;
  for (int i = 0; i < 700; ++i) expected.push_back("state 3 " + std::to_string(i));
  expected.push_back("relayA 1 2 3 4");
  for (int i = 0; i < 300; ++i) expected.push_back("state 10 " + std::to_string(i));
  std::vector<std::string> heard;
  for (int tries = 0; tries < 300; ++tries) {
    ASSERT_TRUE(engine->WaitForCallbacks(30000));
    heard.clear();
    for (const std::string& l : Host::Get().Lines()) {
      if (l.rfind("state 3 ", 0) == 0 || l.rfind("state 10 ", 0) == 0 ||
          l.rfind("relayA ", 0) == 0) {
        heard.push_back(l);
      }
    }
    if (heard.size() >= expected.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(heard, expected);
  EXPECT_EQ(engine->DroppedCallbacks(), 0u);
  if (HasFailure()) Dump();
}

}  // namespace
}  // namespace zelvo::engine
