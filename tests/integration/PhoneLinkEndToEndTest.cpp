// An engine and the phone simulator over TCP on loopback: the opening
// exchange, status and phone list, commands both ways, video mode requests
// and the end of the link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/EngineRegistry.h"
#include "link/PhoneDirectory.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

// What the host hears, as text lines, with a way to wait for one.
class HostLog {
 public:
  static HostLog& Get() {
    static HostLog log;
    return log;
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& line, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.clear();
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(lock_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

void OnStatus(int32_t e, int32_t code) {
  HostLog::Get().Add("status " + std::to_string(e) + " " + std::to_string(code));
}
void OnState(int32_t e, int32_t control, int32_t value) {
  HostLog::Get().Add("state " + std::to_string(e) + " " + std::to_string(control) + " " +
                     std::to_string(value));
}
void OnPhone(int32_t e, int32_t position, const char* key, const char* name, int32_t connected) {
  HostLog::Get().Add("phone " + std::to_string(e) + " " + std::to_string(position) + " " + key +
                     " " + name + " " + std::to_string(connected));
}
void OnRelayA(int32_t e, int32_t a, int32_t b, int32_t c, int32_t d) {
  HostLog::Get().Add("relayA " + std::to_string(e) + " " + std::to_string(a) + " " +
                     std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
}
void OnRelayC(int32_t e, float a, float b, float c, float d) {
  HostLog::Get().Add("relayC " + std::to_string(e) + " " + std::to_string(a) + " " +
                     std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
}

bool IsEvent(const nlohmann::json& j, const char* event) {
  return j.value("event", "") == event;
}

class PhoneLinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::Get().Clear();
    ASSERT_TRUE(service.Ready()) << service.Failure();
    ASSERT_TRUE(phone.Ready());
  }
  // Reports the simulator to engine 0 as a network discovery would.
  void Announce(Engine& e) {
    platform::SocketAddress4 a = platform::Loopback4(phone.LinkPort());
    e.PhoneFound(id, 7, "", reinterpret_cast<platform::SocketAddress*>(&a),
                 platform::ToNetworkOrder(phone.LinkPort()));
  }
  std::unique_ptr<Engine> OpenEngine(int index) {
    auto e = std::make_unique<Engine>(index, OnStatus);
    e->SetCallbacks(OnState, nullptr, OnPhone, OnRelayA, nullptr, OnRelayC, nullptr);
    EXPECT_TRUE(e->Open());
    return e;
  }

  test::DeviceService service;
  test::PhoneProcess phone{{"--id", "2a000000000000000000000000000001", "--name", "Pixel",
                            "--modes", "640x480@30,1280x720@30,1920x1080@30"}};
  link::PhoneId id = [] {
    link::PhoneId i;
    i.bytes[0] = 0x2a;
    i.bytes[15] = 0x01;
    return i;
  }();
};

TEST_F(PhoneLinkEndToEnd, OpeningStatusListCommandsAndEnd) {
  auto e = OpenEngine(0);
  Announce(*e);
  ASSERT_TRUE(phone.WaitForEvent("hello_reply"));
  nlohmann::json request;
  ASSERT_TRUE(
      phone.WaitFor([](const auto& j) { return IsEvent(j, "format_request"); }, 20000, &request));
  EXPECT_EQ(request.value("width", 0), 640);
  EXPECT_EQ(request.value("height", 0), 480);
  ASSERT_TRUE(HostLog::Get().WaitFor("status 0 1")) << HostLog::Get().Dump();
  // The announcement made it kind 2: its name carries the route.
  EXPECT_TRUE(HostLog::Get().WaitFor("phone 0 0 42 Pixel [WiFi] 1")) << HostLog::Get().Dump();
  EXPECT_FALSE(e->CurrentPhoneId().IsZero());

  // Host to phone; the simulator reports each control back unchanged.
  e->SendButton(4, 17);
  EXPECT_TRUE(phone.WaitFor([](const auto& j) {
    return IsEvent(j, "control") && j.value("number", 0) == 4 && j.value("value", 0) == 17;
  }));
  EXPECT_TRUE(HostLog::Get().WaitFor("state 0 4 17"));
  e->SendButton(7, 2500);
  EXPECT_TRUE(phone.WaitFor([](const auto& j) {
    return IsEvent(j, "control") && j.value("number", 0) == 7 &&
           j.value("value_float", 0.0) == 0.25;
  }));
  e->SendButton(12, 1);  // not a control: nothing is sent
  e->SendFocus(0.25f, 0.75f);
  EXPECT_TRUE(phone.WaitFor([](const auto& j) {
    return IsEvent(j, "focus") && j.value("x", 0.0) == 0.25 && j.value("y", 0.0) == 0.75;
  }));
  EXPECT_EQ(phone.Count("control"), 2u);

  // Phone to host.
  phone.Command("control 10 3");
  EXPECT_TRUE(HostLog::Get().WaitFor("state 0 10 3"));
  phone.Command("control 1 3");  // control 1 is not passed on
  phone.Command("relay a 1 -2 3 4");
  EXPECT_TRUE(HostLog::Get().WaitFor("relayA 0 1 -2 3 4"));
  phone.Command("relay c 0.5 1.5 2.5 3.5");
  EXPECT_TRUE(HostLog::Get().WaitFor("relayC 0 0.500000 1.500000 2.500000 3.500000"));
  EXPECT_EQ(HostLog::Get().Count("state 0 1 3"), 0u);

  // A fixed format goes out at once.
  e->SetVideoFormat(4);
  EXPECT_TRUE(phone.WaitFor([](const auto& j) {
    return IsEvent(j, "format_request") && j.value("width", 0) == 1280 &&
           j.value("height", 0) == 720;
  }));
  // Automatic again: the camera's readers now want 1920 x 1080, which the
  // worker notices within about a second.
  e->SetVideoFormat(0);
  ASSERT_EQ(service.Run({"set-format", "0", "1920x1080:rgb24:30"}).exitCode, 0);
  EXPECT_TRUE(phone.WaitFor(
      [](const auto& j) { return IsEvent(j, "format_request") && j.value("width", 0) == 1920; }));

  // Goodbye ends the link: idle again.
  HostLog::Get().Clear();
  phone.Command("goodbye");
  EXPECT_TRUE(HostLog::Get().WaitFor("status 0 0"));
  e->Stop();
}

TEST_F(PhoneLinkEndToEnd, ConnectForAPhoneAnotherEngineHoldsMovesItQuietly) {
  auto e0 = OpenEngine(0);
  auto e1 = OpenEngine(1);
  Announce(*e0);
  ASSERT_TRUE(HostLog::Get().WaitFor("status 0 1")) << HostLog::Get().Dump();
  // Engine 1 finds no free phone: idle, and no list (it has no phone of its own).
  EXPECT_TRUE(HostLog::Get().WaitFor("status 1 0"));
  EXPECT_EQ(HostLog::Get().Dump().find("phone 1 "), std::string::npos);
  // The user picks the phone for engine 1: engine 0 lets go without a report.
  HostLog::Get().Clear();
  e1->SelectByKey("42");
  ASSERT_TRUE(HostLog::Get().WaitFor("status 1 1")) << HostLog::Get().Dump();
  EXPECT_EQ(e1->CurrentPhoneId(), id);
  // Engine 0 was disconnected by engine 1's worker, which reports nothing to
  // engine 0; engine 0's own re-check later finds no free phone (status 0).
  EXPECT_TRUE(e0->CurrentPhoneId().IsZero());
  EXPECT_TRUE(phone.WaitForEvent("connected", 2));
  e1->Stop();
  e0->Stop();
}

}  // namespace
}  // namespace zelvo::engine
