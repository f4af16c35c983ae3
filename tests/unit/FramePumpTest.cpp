// The frame pump's streaming mode against the real device service: which
// ready frame slot goes to the camera first, what it does while none is ready,
// and that a producer filling slots at full speed never shares pixels with
// the pump. What reached the camera is read from the service's events file
// (every write with its first eight words) and with `zelvo-devices grab --raw`
// (whole frames as a reader gets them).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "output/VirtualCameraOutput.h"
#include "support/DeviceService.h"

namespace zelvo::output {
namespace {

using Clock = std::chrono::steady_clock;

// Every 32-bit word of a test frame is kTag | its number, so a frame made of
// two is told by its words, and idle pictures (black at the top) by the tag.
constexpr uint32_t kTag = 0xA5000000;
constexpr uint32_t kNumberMask = 0x00FFFFFF;

// Fills frame slots as the engine's frame producer does: a free slot (A
// first, then B) is chosen under the frame mutex, its pixels are written
// without it, and it is marked ready with its stamp under the mutex again;
// then the frame event is set. One thread at a time.
class TestProducer {
 public:
  explicit TestProducer(VirtualCameraOutput& out) : out_(out) {}

  // False when both slots are the pump's (the picture misses the camera) or
  // the mutex could not be had.
  // With `shared`, into the camera's frame area where it has a free slot,
  // as the engine's producer does; otherwise into the slot's own pixels.
  bool Offer(uint32_t number, float stamp, bool signal = true, bool shared = false) {
    if (!out_.frameMutex->Lock(kWaitMs)) return Failed();
    const int64_t bytes = FrameBytes(out_.CurrentFormat());
    FrameSlot* slot = out_.slotA.state == 0   ? &out_.slotA
                      : out_.slotB.state == 0 ? &out_.slotB
                                              : nullptr;
    out_.frameMutex->Unlock();
    if (slot == nullptr) return false;
    Fill(*slot, number, bytes, shared ? out_.TakeFrameDestination(*slot) : nullptr);
    if (!out_.frameMutex->Lock(kWaitMs)) return Failed();
    slot->state = 1;
    slot->stamp = stamp;
    out_.frameMutex->Unlock();
    if (signal) out_.frameEvent->Set();
    return true;
  }

  // Both slots made ready at once (under one hold of the mutex), so the pump
  // finds them ready together. They must both be free.
  bool OfferBoth(uint32_t numberA, float stampA, uint32_t numberB, float stampB) {
    if (!out_.frameMutex->Lock(kWaitMs)) return Failed();
    const int64_t bytes = FrameBytes(out_.CurrentFormat());
    const bool free = out_.slotA.state == 0 && out_.slotB.state == 0;
    if (free) {
      Fill(out_.slotA, numberA, bytes);
      Fill(out_.slotB, numberB, bytes);
      out_.slotA.stamp = stampA;
      out_.slotB.stamp = stampB;
      out_.slotA.state = out_.slotB.state = 1;
    }
    out_.frameMutex->Unlock();
    if (free) out_.frameEvent->Set();
    return free;
  }

  // True once the pump has handed both slots back, within 30 s.
  bool WaitUntilFree() {
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
      if (out_.frameMutex->Lock(kWaitMs)) {
        const bool free = out_.slotA.state == 0 && out_.slotB.state == 0;
        out_.frameMutex->Unlock();
        if (free) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  int Failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kWaitMs = 1000;  // as the engine's producer waits

  static void Fill(FrameSlot& slot, uint32_t number, int64_t bytes, uint8_t* at = nullptr) {
    const uint32_t word = kTag | (number & kNumberMask);
    uint8_t* p = at != nullptr ? at : slot.pixels.get();
    slot.size = static_cast<int32_t>(bytes);
    if (bytes < 4) return;
    // Doubling copies: quick enough that the producer outruns the pump.
    std::memcpy(p, &word, 4);
    for (int64_t done = 4; done < bytes; done *= 2) {
      std::memcpy(p + done, p, static_cast<size_t>(std::min(done, bytes - done)));
    }
  }

  bool Failed() {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  VirtualCameraOutput& out_;
  std::atomic<int> failures_{0};  // any thread may read; relaxed: a count only
};

// A camera write as the events file lists it.
struct Write {
  std::vector<uint32_t> words;  // the first (at most) eight words of the frame
  uint32_t bytes = 0;
  int slot = -1;  // the shared slot it was named by, -1: in the call

  bool Tagged() const { return !words.empty() && (words[0] & ~kNumberMask) == kTag; }
  uint32_t Number() const { return words.empty() ? 0 : words[0] & kNumberMask; }
  // All the listed words belong to one frame.
  bool OneFrame() const {
    for (uint32_t w : words) {
      if (w != words[0]) return false;
    }
    return true;
  }
};

// The camera writes since the pump first wrote a test frame: from then on it
// is in streaming mode for good, and the idle pictures before are left out.
std::vector<Write> TestWrites(const std::vector<nlohmann::json>& events) {
  std::vector<Write> writes;
  for (const nlohmann::json& e : events) {
    if (e.value("dev", "") != "camera" || e.value("event", "") != "write") continue;
    Write w;
    for (const auto& word : e.at("input")) w.words.push_back(word.get<uint32_t>());
    w.bytes = e.value("bytes", 0u);
    w.slot = e.value("slot", -1);
    if (writes.empty() && !w.Tagged()) continue;
    writes.push_back(std::move(w));
  }
  return writes;
}

// The error trail's text ("we:s:382" and the like); empty when nothing is recorded.
std::string Trail(const test::DeviceService& service) {
  std::string bytes = test::ReadFileBytes(service.Environment().TrailFile());
  return bytes.size() > 5 ? bytes.substr(4, bytes.size() - 5) : "";
}

// The device service, a camera output opened with its pump running and the
// streaming flag set, and a producer; the pump has written one test frame.
class Streaming {
 public:
  static constexpr uint32_t kFirst = 1;  // the test frame that shows streaming mode

  explicit Streaming(const std::string& format) : service_({"--format", format}) {}

  // Empty when everything runs, else what did not.
  std::string Start() {
    if (!service_.Ready()) return "device service: " + service_.Failure();
    out_ =
        std::make_unique<VirtualCameraOutput>(0, nullptr, platform::SystemCaptureDevices(), true);
    if (!out_->Open()) return "the camera output did not open";
    producer_ = std::make_unique<TestProducer>(*out_);
    out_->streaming.store(true, std::memory_order_release);
    if (!producer_->Offer(kFirst, 0.0f)) return "no free slot for the first frame";
    if (!WaitForWrites([](const std::vector<Write>& w) { return !w.empty(); })) {
      return "the first test frame never reached the camera";
    }
    if (!producer_->WaitUntilFree()) return "the pump kept a slot";
    return "";
  }

  ~Streaming() {
    if (out_) out_->Close();  // joins the pump before the service goes
  }

  // Re-reads the events until `done` holds for the test writes, at most 30 s.
  bool WaitForWrites(const std::function<bool(const std::vector<Write>&)>& done) const {
    return service_.WaitForEvents(
        [&](const std::vector<nlohmann::json>& events) { return done(TestWrites(events)); });
  }
  std::vector<Write> Writes() const { return TestWrites(service_.Events()); }

  test::DeviceService& Service() { return service_; }
  VirtualCameraOutput& Out() { return *out_; }
  TestProducer& Producer() { return *producer_; }

 private:
  test::DeviceService service_;  // first in, last out
  std::unique_ptr<VirtualCameraOutput> out_;
  std::unique_ptr<TestProducer> producer_;
};

TEST(FramePumpStreaming, OlderStampGoesFirst) {
  Streaming rig("640x480:rgb24:30");
  ASSERT_EQ(rig.Start(), "");
  struct Case {
    float stampA, stampB;
    bool bFirst;
  } cases[] = {
      {5.0f, 4.0f, true},   // B is older
      {4.0f, 5.0f, false},  // A is older
      {3.0f, 3.0f, false},  // equal stamps: A
  };
  uint32_t number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "A " << c.stampA << ", B " << c.stampB);
    const uint32_t a = number++, b = number++;
    ASSERT_TRUE(rig.Producer().OfferBoth(a, c.stampA, b, c.stampB));
    auto seen = [&](const std::vector<Write>& writes, uint32_t n) {
      for (const Write& w : writes) {
        if (w.Number() == n) return true;
      }
      return false;
    };
    ASSERT_TRUE(rig.WaitForWrites([&](const auto& w) { return seen(w, a) && seen(w, b); }));
    ASSERT_TRUE(rig.Producer().WaitUntilFree());
    std::vector<uint32_t> order;
    for (const Write& w : rig.Writes()) {
      if (w.Number() == a || w.Number() == b) order.push_back(w.Number());
    }
    // Each slot is written once, the older first.
    const std::vector<uint32_t> expected =
        c.bFirst ? std::vector<uint32_t>{b, a} : std::vector<uint32_t>{a, b};
    EXPECT_EQ(order, expected);
  }
  EXPECT_EQ(Trail(rig.Service()), "");
}

// Pictures converted into the frame area one after another, each after the
// last was written (as a phone's come, each frame interval): the pump takes
// each write's answer before it gives the frame slot back, so every picture
// goes into the slot the service has just let go of, and a stream keeps to
// two slots. Once the stream pauses, the slot the service no longer keeps
// rests and its memory goes back to the system; the kept one stays.
TEST(FramePumpStreaming, APacedStreamKeepsToTwoSharedSlotsAndARestedOneIsGivenBack) {
  Streaming rig("320x240:yuy2:30");
  ASSERT_EQ(rig.Start(), "");
  ASSERT_TRUE(rig.Out().SharingFrames());
  constexpr uint32_t kFirstPaced = 200, kPictures = 12;
  for (uint32_t n = kFirstPaced; n < kFirstPaced + kPictures; ++n) {
    ASSERT_TRUE(rig.Producer().Offer(n, static_cast<float>(n), true, true));
    ASSERT_TRUE(rig.WaitForWrites([&](const std::vector<Write>& writes) {
      return !writes.empty() && writes.back().Number() == n;
    }));
    ASSERT_TRUE(rig.Producer().WaitUntilFree());
  }
  std::set<int> slots;
  uint32_t next = kFirstPaced;
  for (const Write& w : rig.Writes()) {
    if (w.Number() < kFirstPaced) continue;
    EXPECT_EQ(w.Number(), next++);
    EXPECT_TRUE(w.OneFrame()) << "picture " << w.Number();
    EXPECT_GE(w.slot, 0) << "picture " << w.Number() << " went in the call";
    slots.insert(w.slot);
  }
  EXPECT_EQ(next, kFirstPaced + kPictures);
  EXPECT_EQ(slots.size(), 2u) << "a paced stream went through " << slots.size() << " slots";

  // Only the slot of the last picture, which the service keeps, stays resident.
  const int kept = rig.Writes().back().slot;
  uint32_t resident = 0;
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    resident = rig.Out().ResidentSlots();
    if (resident == (1u << kept)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(resident, 1u << kept);
  // A picture after the pause is whole in its fresh slot.
  ASSERT_TRUE(rig.Producer().Offer(kFirstPaced + kPictures, 999.0f, true, true));
  ASSERT_TRUE(rig.WaitForWrites([&](const std::vector<Write>& writes) {
    return writes.back().Number() == kFirstPaced + kPictures;
  }));
  EXPECT_TRUE(rig.Writes().back().OneFrame());
  EXPECT_EQ(Trail(rig.Service()), "");
}

TEST(FramePumpStreaming, NothingReadyMeansNoWriteAndNoError) {
  Streaming rig("320x240:yuy2:30");
  ASSERT_EQ(rig.Start(), "");
  const size_t before = rig.Writes().size();
  // Longer than a pass without a ready slot (two waits of 500 ms): a pass
  // ends without a write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(rig.Writes().size(), before);
  EXPECT_EQ(Trail(rig.Service()), "");

  // A slot made ready without the event is still found: the pump's waits end,
  // and it looks at the slots again before it waits again.
  ASSERT_TRUE(rig.Producer().Offer(50, 1.0f, false));
  const auto marked = Clock::now();
  ASSERT_TRUE(
      rig.WaitForWrites([](const auto& w) { return !w.empty() && w.back().Number() == 50; }));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - marked);
  ::testing::Test::RecordProperty("unsignalled_frame_written_after_ms",
                                  static_cast<int>(waited.count()));
  ASSERT_TRUE(rig.Producer().WaitUntilFree());
  EXPECT_EQ(rig.Writes().size(), before + 1);

  // The event set with no slot behind it brings no write either.
  rig.Out().frameEvent->Set();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(rig.Writes().size(), before + 1);
  EXPECT_EQ(Trail(rig.Service()), "");
}

// Reads one whole frame as a camera reader gets it: the next one kept.
std::vector<uint8_t> Grab(test::DeviceService& service, const std::string& path) {
  test::CommandResult r =
      service.Run({"grab", "0", "--raw", path, "--wait-frames", "1", "--timeout-ms", "20000"});
  if (r.exitCode != 0) {
    ADD_FAILURE() << "grab: " << r.err;
    return {};
  }
  std::string bytes = test::ReadFileBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(FramePumpStreaming, ProducerAndPumpNeverSharePixels) {
  struct Case {
    const char* format;
    uint32_t bytes;
  } cases[] = {
      // Whole frames grabbed while the producer runs, first words of the rest.
      {"640x480:rgb24:30", 640 * 480 * 3},
      // 32 bytes: the events file lists every frame in full.
      {"8x2:yuy2:30", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Streaming rig(c.format);
    ASSERT_EQ(rig.Start(), "");
    std::atomic<bool> stop{false};                // relaxed: nothing else hangs on it
    std::atomic<uint32_t> offered{0}, missed{0};  // relaxed counts
    std::thread producer([&] {
      for (uint32_t n = Streaming::kFirst + 1; !stop.load(std::memory_order_relaxed); ++n) {
        if (rig.Producer().Offer(n, static_cast<float>(n))) {
          offered.fetch_add(1, std::memory_order_relaxed);
        } else {
          // Both slots are the pump's: this picture misses the camera.
          missed.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
    // At least three seconds and twenty grabbed frames; at most a minute.
    const std::string path = rig.Service().Environment().Root() + "/grab.raw";
    std::vector<uint32_t> grabbed;
    const auto start = Clock::now();
    while ((Clock::now() - start < std::chrono::seconds(3) || grabbed.size() < 20) &&
           Clock::now() - start < std::chrono::seconds(60)) {
      std::vector<uint8_t> frame = Grab(rig.Service(), path);
      if (frame.empty()) break;
      ASSERT_EQ(frame.size(), c.bytes);
      uint32_t first;
      std::memcpy(&first, frame.data(), 4);
      size_t mixed = 0;
      for (size_t i = 0; i + 4 <= frame.size(); i += 4) {
        mixed += std::memcmp(&first, &frame[i], 4) != 0 ? 1 : 0;
      }
      EXPECT_EQ(mixed, 0u) << "grabbed frame " << (first & kNumberMask) << " holds words of others";
      grabbed.push_back(first);
    }
    stop.store(true, std::memory_order_relaxed);
    producer.join();
    ASSERT_TRUE(rig.Producer().WaitUntilFree());
    EXPECT_GE(grabbed.size(), 20u);

    std::vector<Write> writes = rig.Writes();
    ASSERT_GE(writes.size(), grabbed.size());
    uint32_t last = 0;
    size_t bad = 0;
    for (const Write& w : writes) {
      // Only test frames, each of one frame, whole, never one twice, and the
      // older first: numbers only grow.
      if (!w.Tagged() || !w.OneFrame() || w.bytes != c.bytes || w.Number() <= last) {
        if (bad++ == 0) ADD_FAILURE() << "write after frame " << last << " is off";
      }
      last = w.Number();
    }
    EXPECT_EQ(bad, 0u);
    // Each grabbed frame is one of the writes.
    size_t found = 0;
    for (size_t i = 0, j = 0; i < grabbed.size() && j < writes.size(); ++j) {
      if (writes[j].words[0] == grabbed[i]) ++found, ++i;
    }
    EXPECT_EQ(found, grabbed.size());
    EXPECT_EQ(rig.Producer().Failures(), 0);
    EXPECT_EQ(Trail(rig.Service()), "");
    ::testing::Test::RecordProperty(std::string(c.format) + "_writes",
                                    static_cast<int>(writes.size()));
    ::testing::Test::RecordProperty(std::string(c.format) + "_offered",
                                    static_cast<int>(offered.load()));
    ::testing::Test::RecordProperty(std::string(c.format) + "_missed",
                                    static_cast<int>(missed.load()));
  }
}

// While no phone streams the frame event only cuts the idle pause short
// once a stream has begun: set over and over (late pictures of a stream that
// has ended), it must not make the idle screen race; and the first picture
// of a stream that then begins still reaches the camera.
TEST(FramePumpIdle, TheFrameEventHurriesOnlyAStream) {
  test::DeviceService service({"--format", "320x240:yuy2:30"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), true);
  ASSERT_TRUE(out.Open());
  auto idleWrites = [&] {
    size_t n = 0;
    for (const nlohmann::json& e : service.Events()) {
      n += e.value("dev", "") == "camera" && e.value("event", "") == "write";
    }
    return n;
  };
  ASSERT_TRUE(service.WaitForEvents([&](const auto&) { return idleWrites() >= 2; }));
  std::atomic<bool> stop{false};  // relaxed: nothing else hangs on it
  std::thread setter([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      out.frameEvent->Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  const size_t first = idleWrites();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const size_t last = idleWrites();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true, std::memory_order_relaxed);
  setter.join();
  // The idle pace is one frame per 43 ms and more (33 ms and 10 ms of pause
  // after each); a pump woken by the event would write hundreds.
  EXPECT_LE(static_cast<double>(last - first), seconds / 0.043 * 1.1 + 2) << "in " << seconds;
  EXPECT_GE(last - first, 2u) << "the idle screen stopped";

  TestProducer producer(out);
  out.streaming.store(true, std::memory_order_release);
  ASSERT_TRUE(producer.Offer(7, 1.0f));
  EXPECT_TRUE(service.WaitForEvents([](const std::vector<nlohmann::json>& events) {
    std::vector<Write> w = TestWrites(events);
    return !w.empty() && w.back().Number() == 7;
  }));
  EXPECT_TRUE(producer.WaitUntilFree());
  out.Close();
  EXPECT_EQ(Trail(service), "");
}

}  // namespace
}  // namespace zelvo::output
