// An engine streaming a phone while its device service stops answering, goes
// away and comes back: no engine thread waits on the service for longer than
// one device call's time-out, shutdown stays short, the first failure is in
// the error trail, and the devices are attached again once the service is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

using nlohmann::json;
using ::testing::AnyOf;
using ::testing::Eq;

constexpr double kPatienceSeconds = 20;
constexpr int kCamera = 1;  // an index whose write code tells the generations apart
constexpr uint32_t kCurrentWriteCode = 0x222014;
constexpr uint32_t kEarlierWriteCode = 0x222010;
constexpr uint32_t kSlotWriteCode = 0x222024;  // a frame named by its slot in the shared area

bool WaitUntil(const std::function<bool()>& done) {
  double deadline = platform::MonotonicSeconds() + kPatienceSeconds;
  while (!done()) {
    if (platform::MonotonicSeconds() > deadline) return false;
    platform::SleepMs(50);
  }
  return true;
}

// Camera kCamera attached with at least `frames` frames written to it, and
// its microphone attached with more than `bytes` bytes of sound.
bool Fed(const json& status, int frames, int bytes = 0) {
  if (status.is_null()) return false;
  const json& camera = status["cameras"][kCamera];
  const json& microphone = status["microphones"][kCamera];
  return camera.value("attached", false) && camera.value("frames", 0) >= frames &&
         microphone.value("attached", false) && microphone.value("bytes", 0) > bytes;
}

// The stored trail's text ("we:s:187"), empty when none is stored.
std::string TrailText(const test::DeviceService& service) {
  std::string bytes = test::ReadFileBytes(service.Environment().TrailFile());
  return bytes.size() > 4 ? std::string(bytes.c_str() + 4) : std::string();
}

// A trail entry of a device look-up step: microphone or camera not found, or
// its first answer unusable.
auto ADeviceSite() {
  using ::testing::AnyOf;
  using ::testing::Eq;
  return AnyOf(Eq("we:s:187"), Eq("we:s:197"), Eq("we:s:208"), Eq("we:s:219"));
}

// The service's events from `first` on that concern `dev` kCamera with `event`.
std::vector<json> EventsOf(const test::DeviceService& service, size_t first, const char* dev,
                           const char* event) {
  std::vector<json> all = service.Events(), found;
  for (size_t i = first; i < all.size(); ++i) {
    if (all[i].value("dev", "") == dev && all[i].value("index", -1) == kCamera &&
        all[i].value("event", "") == event) {
      found.push_back(all[i]);
    }
  }
  return found;
}

class DeviceServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Ready()) << service.Failure();
    ASSERT_TRUE(phone.Ready());
    engine = std::make_unique<Engine>(kCamera, test::LogStatus);
    ASSERT_TRUE(engine->Open());
    test::AnnounceOnLoopback(*engine, test::MakePhoneId(0x2b, 0x01), phone.LinkPort());
    ASSERT_TRUE(WaitUntil([&] { return Fed(service.Status(), 10); })) << service.Status().dump();
    // The phone's Hello took whatever an earlier run left in the trail.
    ASSERT_EQ(TrailText(service), "");
  }
  void TearDown() override { service.Signal(SIGCONT); }

  test::DeviceService service;
  test::PhoneProcess phone{{"--id", "2b000000000000000000000000000001", "--modes", "640x480@30"}};
  std::unique_ptr<Engine> engine;
};

TEST_F(DeviceServiceFaults, AStoppedServiceHoldsNoEngineThreadAndShutdownStaysShort) {
  json before = service.Status();
  service.Signal(SIGSTOP);
  // Sound for the stopped microphone holds the link's receive thread for one
  // call's time-out at most, so the phone's pictures are still acknowledged.
  size_t acks = phone.Count("frame_ack");
  EXPECT_TRUE(phone.WaitForEvent("frame_ack", acks + 90, kPatienceSeconds * 1000))
      << "acknowledged " << phone.Count("frame_ack") - acks << " more pictures";
  // The device that stopped answering is the first failure.
  EXPECT_TRUE(WaitUntil([&] { return !TrailText(service).empty(); }));
  EXPECT_THAT(TrailText(service), ADeviceSite());

  // Once it answers again, the devices are attached afresh and fed.
  service.Signal(SIGCONT);
  int frames = before["cameras"][kCamera].value("frames", 0);
  int bytes = before["microphones"][kCamera].value("bytes", 0);
  double continued = platform::MonotonicSeconds();
  EXPECT_TRUE(WaitUntil([&] { return Fed(service.Status(), frames + 30, bytes); }))
      << service.Status().dump();
  std::cout << "fed again " << platform::MonotonicSeconds() - continued
            << " s after the service continued\n";

  // Stopped again, in the middle of the calls: shutdown is not held up by it.
  service.Signal(SIGSTOP);
  platform::SleepMs(200);
  double start = platform::MonotonicSeconds();
  auto shutdown = std::async(std::launch::async, [&] { engine.reset(); });
  bool returned = shutdown.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  double took = platform::MonotonicSeconds() - start;
  service.Signal(SIGCONT);  // lets a shutdown that waits for the service end
  shutdown.wait();
  EXPECT_TRUE(returned) << "shutdown waited for the stopped service";
  EXPECT_LT(took, 5.0);
  std::cout << "engine shutdown with the service stopped took " << took << " s\n";
}

struct ComeBackCase {
  const char* name;
  int signal;                        // how the service ends
  std::vector<std::string> options;  // of the service that comes back
  const char* refused;               // the device whose answers are refused, or null
  uint32_t writeCode;                // of the camera writes once attached again
};
void PrintTo(const ComeBackCase& c, std::ostream* os) {
  *os << c.name;
}

class ServiceComesBack : public DeviceServiceFaults,
                         public ::testing::WithParamInterface<ComeBackCase> {};

TEST_P(ServiceComesBack, TheDevicesAreLookedUpAndAttachedAsAtOpen) {
  const ComeBackCase& c = GetParam();
  service.Stop(c.signal);
  // While it is gone the first failure is recorded: a device cannot be found,
  // or (when the look-up meets the dying service's socket) cannot be asked.
  EXPECT_TRUE(WaitUntil([&] { return !TrailText(service).empty(); }));
  EXPECT_THAT(TrailText(service), ADeviceSite());
  const std::string first = TrailText(service);
  size_t seen = service.Events().size();
  service.Start(c.options);
  ASSERT_TRUE(service.Ready()) << service.Failure();
  double back = platform::MonotonicSeconds();

  if (c.refused == nullptr) {
    EXPECT_TRUE(WaitUntil([&] { return Fed(service.Status(), 10); })) << service.Status().dump();
    std::cout << "fed again " << platform::MonotonicSeconds() - back
              << " s after the service came back\n";
    std::vector<json> writes = EventsOf(service, seen, "camera", "write");
    ASSERT_FALSE(writes.empty());
    for (const json& w : writes) EXPECT_EQ(w.value("code", 0u), c.writeCode);
  } else {
    // Looked up again and again and refused each time, as Open refuses it:
    // no picture reaches the camera.
    EXPECT_TRUE(WaitUntil([&] { return EventsOf(service, seen, c.refused, "query").size() >= 3; }))
        << "the refused device was not asked again";
    EXPECT_TRUE(EventsOf(service, seen, "camera", "write").empty());
    EXPECT_EQ(service.Status()["cameras"][kCamera].value("frames", -1), 0);
  }
  // The first failure stays the one recorded.
  EXPECT_EQ(TrailText(service), first);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ServiceComesBack,
    ::testing::Values(
        ComeBackCase{"Killed", SIGKILL, {}, nullptr, kSlotWriteCode},
        ComeBackCase{"EndedCleanly", SIGTERM, {}, nullptr, kSlotWriteCode},
        ComeBackCase{
            "AsOneThatSharesNoFrames", SIGKILL, {"--no-shared-frames"}, nullptr, kCurrentWriteCode},
        ComeBackCase{
            "AsAnEarlierGeneration", SIGKILL, {"--generation", "2"}, nullptr, kEarlierWriteCode},
        ComeBackCase{"WithAGenerationOfNoKnownKind", SIGKILL, {"--generation", "7"}, "camera", 0},
        ComeBackCase{
            "WithAMicrophoneThatIsNotReady", SIGKILL, {"--mic-status", "0"}, "microphone", 0}),
    [](const ::testing::TestParamInfo<ComeBackCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zelvo::engine
