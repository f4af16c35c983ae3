// An engine and the phone simulator over TCP on loopback: the opening
// exchange, status and phone list, commands both ways, video mode requests
// and the end of the link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EngineLibrary.h"
#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "engine/EngineRegistry.h"
#include "link/PhoneDirectory.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"
#include "trail/ErrorTrail.h"

namespace zelvo::engine {
namespace {

using test::HostLog;
using test::IsEvent;
constexpr auto OnStatus = test::LogStatus;
constexpr auto OnPhone = test::LogPhone;

void OnState(int32_t e, int32_t control, int32_t value) {
  HostLog::Get().Add("state " + std::to_string(e) + " " + std::to_string(control) + " " +
                     std::to_string(value));
}
void OnRelayA(int32_t e, int32_t a, int32_t b, int32_t c, int32_t d) {
  HostLog::Get().Add("relayA " + std::to_string(e) + " " + std::to_string(a) + " " +
                     std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
}
void OnRelayC(int32_t e, float a, float b, float c, float d) {
  HostLog::Get().Add("relayC " + std::to_string(e) + " " + std::to_string(a) + " " +
                     std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d));
}

class PhoneLinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    HostLog::Get().Clear();
    ASSERT_TRUE(service.Ready()) << service.Failure();
    ASSERT_TRUE(phone.Ready());
  }
  // Reports the simulator to an engine as a network discovery would.
  void Announce(Engine& e) { test::AnnounceOnLoopback(e, id, phone.LinkPort()); }
  std::unique_ptr<Engine> OpenEngine(int index) {
    auto e = std::make_unique<Engine>(index, OnStatus);
    e->SetCallbacks(OnState, nullptr, OnPhone, OnRelayA, nullptr, OnRelayC, nullptr);
    EXPECT_TRUE(e->Open());
    return e;
  }

  test::DeviceService service;
  test::PhoneProcess phone{{"--id", "2a000000000000000000000000000001", "--name", "Pixel",
                            "--modes", "640x480@30,1280x720@30,1920x1080@30"}};
  link::PhoneId id = test::MakePhoneId(0x2a, 0x01);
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

// Phone-list callbacks raised so far.
size_t PhoneLines() {
  std::string all = HostLog::Get().Dump();
  size_t n = 0;
  for (size_t at = all.find("phone "); at != std::string::npos; at = all.find("\nphone ", at + 1)) {
    ++n;
  }
  return n;
}

// A streaming engine publishes its phone list at every refresh: over Wi-Fi
// about once a second (it looks for USB), with each status 1, and at once
// when the directory changes; but a flood of announcements that makes up
// phones costs a few lists, not one per phone, and the directory's bound
// keeps the list from growing without end.
TEST_F(PhoneLinkEndToEnd, ThePhoneListIsPublishedAtEveryRefreshAndPacedInABurst) {
  auto e = OpenEngine(0);
  Announce(*e);
  // First listed as DNS-SD would give it, then with the name and kind of
  // its announcement on the link.
  ASSERT_TRUE(HostLog::Get().WaitFor("phone 0 0 42 Pixel [WiFi] 1")) << HostLog::Get().Dump();
  size_t first = HostLog::Get().Count("phone 0 0 42 Pixel [WiFi] 1");
  // The same list again at the next refreshes, though nothing changed.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return HostLog::Get().Count("phone 0 0 42 Pixel [WiFi] 1") >= first + 2; }, 30000))
      << HostLog::Get().Dump();

  // A second phone: the list holds both.
  test::AnnounceOnLoopback(*e, test::MakePhoneId(0x2b, 0x01), 1);
  ASSERT_TRUE(HostLog::Get().WaitFor("phone 0 1 43  0")) << HostLog::Get().Dump();

  // A flood of made-up phones: the directory keeps at most its bound, and
  // the changes of a burst go out as a few lists, the last one the newest.
  const size_t kFlood = 300;
  size_t beforeFlood = PhoneLines();
  for (size_t n = 0; n < kFlood; ++n) {
    link::PhoneId made;
    made.bytes[0] = 0x99;
    made.bytes[1] = static_cast<uint8_t>(n);
    made.bytes[2] = static_cast<uint8_t>(n >> 8);
    test::AnnounceOnLoopback(*e, made, 1);
  }
  {
    link::PhoneDirectory& d = link::PhoneDirectory::Instance();
    std::lock_guard<std::mutex> lock(d.Lock());
    EXPECT_EQ(d.Entries().size(), link::kMaxPhoneEntries);
    EXPECT_NE(d.Find(id), nullptr);  // the phone in use never goes
  }
  platform::SleepMs(1500);  // the list that waited has gone out
  std::printf("phone-list callbacks for %zu made-up phones: %zu\n", kFlood,
              PhoneLines() - beforeFlood);
  // Without the bound and the pacing: kFlood lists of up to kFlood items,
  // about 45,000 callbacks; here a few lists of at most the bound.
  EXPECT_LE(PhoneLines() - beforeFlood, 20 * link::kMaxPhoneEntries);
  std::string all = HostLog::Get().Dump();
  size_t last = all.rfind("phone 0 0 ");
  ASSERT_NE(last, std::string::npos);
  std::string newest = all.substr(last);
  EXPECT_EQ(newest.rfind("phone 0 0 42 Pixel [WiFi] 1", 0), 0u) << newest;
  EXPECT_NE(newest.find("\nphone 0 63 "), std::string::npos);
  EXPECT_EQ(newest.find("\nphone 0 64 "), std::string::npos);
  // ... and the newest made-up phone is in it, the flood's first is not.
  EXPECT_NE(newest.find(" " + std::to_string(0x99 | (kFlood - 1) << 8) + "  0"), std::string::npos);
  EXPECT_EQ(newest.find(" " + std::to_string(0x99) + "  0"), std::string::npos);
  e->Stop();
}

TEST_F(PhoneLinkEndToEnd, ConnectForAPhoneAnotherEngineHoldsMovesItAndTheOtherReportsIdle) {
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
  // Engine 0 was disconnected by engine 1's worker; engine 0's own re-check
  // finds no free phone: idle, about once a second, never streaming again.
  EXPECT_TRUE(e0->CurrentPhoneId().IsZero());
  EXPECT_TRUE(phone.WaitForEvent("connected", 2));
  ASSERT_TRUE(HostLog::Get().WaitFor("status 0 0")) << HostLog::Get().Dump();
  HostLog::Get().Clear();
  ASSERT_TRUE(HostLog::Get().WaitFor("status 0 0")) << HostLog::Get().Dump();
  EXPECT_EQ(HostLog::Get().Count("status 0 1"), 0u) << HostLog::Get().Dump();
  e1->Stop();
  e0->Stop();
}

TEST_F(PhoneLinkEndToEnd, HelloGetsIdentityThenTheStoredFailureThenTheMode) {
  trail::Record("s", 197);
  auto e = OpenEngine(0);
  Announce(*e);
  ASSERT_TRUE(phone.WaitForEvent("format_request"));
  std::vector<std::string> order;
  for (const auto& j : phone.Events()) {
    std::string ev = j.value("event", "");
    if (ev == "hello_reply" || ev == "error_report" || ev == "format_request") order.push_back(ev);
    if (ev == "error_report") {
      EXPECT_EQ(j.value("text", ""), "we:s:197");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"hello_reply", "error_report", "format_request"}));
  // Reported: gone from the settings store.
  EXPECT_TRUE(test::ReadFileBytes(service.Environment().TrailFile()).empty());
  e->Stop();
}

// A phone that ends its link in one of several ways: the engine goes idle and
// connects again about a second later.
struct EndCase {
  const char* what;
  std::vector<std::string> options;
  const char* command;  // sent once the link is live; null: none
  const char* trail;    // what the error trail holds afterwards
  double noSooner = 0;  // seconds from the announcement before the link may end
};

class PhoneLinkEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(PhoneLinkEnds, TheEngineGoesIdleAndReconnects) {
  const EndCase& c = GetParam();
  HostLog::Get().Clear();
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  test::UseQuietAdb(service.Environment().Root());  // the trail holds only what the link records
  std::vector<std::string> args{"--id", "2b000000000000000000000000000002", "--name", "Ends"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  test::PhoneProcess phone(args);
  ASSERT_TRUE(phone.Ready());
  Engine e(0, OnStatus);
  e.SetCallbacks(OnState, nullptr, OnPhone, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(e.Open());
  // The phone's messages all arrive after this moment.
  double announced = platform::MonotonicSeconds();
  test::AnnounceOnLoopback(e, test::MakePhoneId(0x2b, 0x02), phone.LinkPort());
  ASSERT_TRUE(phone.WaitForEvent("format_request"));
  ASSERT_TRUE(HostLog::Get().WaitFor("status 0 1")) << HostLog::Get().Dump();
  EXPECT_EQ(phone.Count("connected"), 1u);  // one link, asked for its mode once
  HostLog::Get().Clear();
  if (c.command != nullptr) phone.Command(c.command);
  EXPECT_TRUE(HostLog::Get().WaitFor("status 0 0", 30000)) << HostLog::Get().Dump();
  EXPECT_GE(platform::MonotonicSeconds() - announced, c.noSooner - 0.01);
  // Connected again by the next re-check.
  ASSERT_TRUE(phone.WaitForEvent("connected", 2, 30000));
  EXPECT_TRUE(phone.WaitForEvent("format_request", 2, 30000));
  // What the link recorded is either still stored or was just reported to
  // the phone on the new link's hello.
  std::string trail = test::ReadFileBytes(service.Environment().TrailFile());
  std::string stored = trail.size() > 5 ? trail.substr(4, trail.size() - 5) : "";
  std::string reported;
  for (const auto& j : phone.Events()) {
    if (j.value("event", "") == "error_report") reported = j.value("text", "");
  }
  EXPECT_EQ(stored.empty() ? reported : stored, c.trail);
  if (HasFailure()) std::cerr << HostLog::Get().Dump();
  e.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PhoneLinkEnds,
    ::testing::Values(
        EndCase{"goodbye", {}, "goodbye", ""}, EndCase{"closed", {}, "close", ""},
        EndCase{"overlong", {"--overlong-header", "5000000"}, nullptr, "we:so.5000000.8:196"},
        // The announcement and hello are its only messages: then silence
        // for longer than the 10 s receive time-out.
        EndCase{"stall", {"--stall-after", "2", "--no-stream"}, nullptr, "", 10.0}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(FourPhones, EachEngineClaimsItsOwnAndASelectionSwapsTwo) {
  HostLog::Get().Clear();
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  std::vector<std::unique_ptr<test::PhoneProcess>> phones;
  for (int i = 0; i < 4; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%02x0000000000000000000000000000%02x", 0x10 + i, i);
    phones.push_back(std::make_unique<test::PhoneProcess>(
        std::vector<std::string>{"--id", id, "--name", "Phone" + std::to_string(i), "--no-audio"}));
    ASSERT_TRUE(phones.back()->Ready());
  }
  std::vector<std::unique_ptr<Engine>> engines;
  for (int i = 0; i < 4; ++i) {
    engines.push_back(std::make_unique<Engine>(i, OnStatus));
    engines.back()->SetCallbacks(OnState, nullptr, OnPhone, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(engines.back()->Open());
  }
  for (int i = 0; i < 4; ++i) {
    test::AnnounceOnLoopback(
        *engines[0], test::MakePhoneId(static_cast<uint8_t>(0x10 + i), static_cast<uint8_t>(i)),
        phones[i]->LinkPort());
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(HostLog::Get().WaitFor("status " + std::to_string(i) + " 1", 30000))
        << HostLog::Get().Dump();
  }
  std::set<uint8_t> held;
  for (auto& e : engines) held.insert(e->CurrentPhoneId().bytes[0]);
  EXPECT_EQ(held.size(), 4u);  // four engines, four different phones
  // Claims go in index order, best score first, equal scores in directory
  // order: engine i holds the i-th phone announced.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(engines[i]->CurrentPhoneId().bytes[0], 0x10 + i);

  // The user moves engine 2's phone to engine 0.
  link::PhoneId moved = engines[2]->CurrentPhoneId();
  HostLog::Get().Clear();
  engines[0]->SelectByKey(moved.Key());
  ASSERT_TRUE(phones[2]->WaitForEvent("connected", 2, 30000));
  for (int i = 0; i < 60 && !(engines[0]->CurrentPhoneId() == moved); ++i) platform::SleepMs(100);
  EXPECT_EQ(engines[0]->CurrentPhoneId(), moved);
  // Engine 0 lists it as its own; engine 2 let go of it, and in time claims
  // the phone engine 0 gave up: the two swap.
  bool listed = false;
  std::string own = " " + moved.Key() + " Phone2 [WiFi] 1";
  for (int i = 0; i < 100 && !listed; ++i) {
    listed = HostLog::Get().Dump().find("phone 0 ") != std::string::npos &&
             HostLog::Get().Dump().find(own) != std::string::npos;
    if (!listed) platform::SleepMs(100);
  }
  EXPECT_TRUE(listed) << HostLog::Get().Dump();
  EXPECT_FALSE(engines[2]->CurrentPhoneId() == moved);
  for (int i = 0; i < 100 && engines[2]->CurrentPhoneId().bytes[0] != 0x10; ++i) {
    platform::SleepMs(100);
  }
  EXPECT_EQ(engines[2]->CurrentPhoneId().bytes[0], 0x10);
  for (auto it = engines.rbegin(); it != engines.rend(); ++it) (*it)->Stop();
}

}  // namespace
}  // namespace zelvo::engine
