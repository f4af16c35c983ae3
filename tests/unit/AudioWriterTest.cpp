#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "link/WireFormat.h"
#include "output/AudioWriter.h"
#include "platform/Clock.h"

namespace zelvo::output {
namespace {

// A microphone that answers each write with a chosen buffer level.
class FakeMicrophone : public platform::DeviceConnection {
 public:
  using platform::DeviceConnection::Control;
  bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
               uint32_t outCapacity, uint32_t* returned, double deadline) override {
    codes.push_back(code);
    deadlines.push_back(deadline);
    platform::SleepMs(takesMs);
    const int16_t* s = static_cast<const int16_t*>(input);
    writes.emplace_back(s, s + inputSize / 2);
    if (fail) return false;
    EXPECT_EQ(outCapacity, 8u);
    uint8_t reply[8] = {};
    link::PutU32(reply + 4, heldAfter(inputSize));
    std::memcpy(output, reply, 8);
    *returned = 8;
    return true;
  }
  bool Broken() override { return false; }
  std::function<uint32_t(uint32_t)> heldAfter = [](uint32_t sent) { return sent; };
  bool fail = false;
  int takesMs = 0;  // how long each call takes
  std::vector<uint32_t> codes;
  std::vector<double> deadlines;
  std::vector<std::vector<int16_t>> writes;
};

std::vector<int16_t> Ramp(int n) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Writes `n` blocks of 960 samples with the microphone reporting `level`
// bytes held beyond each write.
void Fill(AudioWriter& w, FakeMicrophone& mic, int n, uint32_t level) {
  mic.heldAfter = [level](uint32_t sent) { return sent + level; };
  auto block = Ramp(960);
  for (int i = 0; i < n; ++i) w.WriteAudio(&mic, block.data(), 1920);
}

TEST(AudioWriter, NothingIsDroppedDuringTheFirstHundredWrites) {
  AudioWriter w;
  FakeMicrophone mic;
  Fill(w, mic, 99, 5000);
  EXPECT_EQ(w.DropStep(), 0);
  for (const auto& written : mic.writes) EXPECT_EQ(written.size(), 960u);
  EXPECT_EQ(mic.codes.front(), 0x222010u);
}

TEST(AudioWriter, DropStepsByLevel) {
  struct Case {
    uint32_t low, high;  // levels alternate between the two
    int step;
    size_t kept;  // of a 960-sample block
  } cases[] = {
      {2000, 2000, 480, 959},  // units 2: sample 480 dropped
      {4000, 5000, 320, 958},  // units 3: samples 320 and 640
      {1000, 1500, 0, 960},    // units 0
      {100, 3000, 0, 960},     // min not above the spread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low);
    AudioWriter w;
    FakeMicrophone mic;
    for (int i = 0; i < 100; ++i) Fill(w, mic, 1, i % 2 ? c.high : c.low);
    EXPECT_EQ(w.DropStep(), c.step);
    auto block = Ramp(960);
    w.WriteAudio(&mic, block.data(), 1920);
    const auto& last = mic.writes.back();
    ASSERT_EQ(last.size(), c.kept);
    EXPECT_EQ(last[0], 0);  // sample 0 is never dropped
    if (c.step == 320) {
      EXPECT_EQ(last[319], 319);
      EXPECT_EQ(last[320], 321);  // 320 is gone
      EXPECT_EQ(last[639], 641);  // and 640
    }
  }
}

TEST(AudioWriter, LevelBelowWhatWasSentCountsAsZero) {
  AudioWriter w;
  FakeMicrophone mic;
  Fill(w, mic, 99, 3000);
  mic.heldAfter = [](uint32_t sent) { return sent / 2; };  // smaller than the block
  auto block = Ramp(960);
  w.WriteAudio(&mic, block.data(), 1920);
  Fill(w, mic, 1, 3000);
  // One zero among the levels keeps the minimum at 0: nothing dropped.
  EXPECT_EQ(w.DropStep(), 0);
}

TEST(AudioWriter, LargeBlocksAreSplitAndFailedWritesLeaveTheHistory) {
  AudioWriter w;
  FakeMicrophone mic;
  auto big = Ramp(5760);  // 120 ms
  w.WriteAudio(&mic, big.data(), 5760 * 2);
  ASSERT_EQ(mic.writes.size(), 3u);
  for (const auto& b : mic.writes) EXPECT_EQ(b.size(), 1920u);
  EXPECT_EQ(mic.writes[2].back(), 5759);
  EXPECT_EQ(w.WriteCount(), 3u);
  mic.fail = true;
  w.WriteAudio(&mic, big.data(), 1920);
  EXPECT_EQ(w.WriteCount(), 3u);
  w.WriteAudio(nullptr, big.data(), 1920);  // no microphone: nothing happens
  EXPECT_EQ(mic.writes.size(), 4u);
}

TEST(AudioWriter, TheCallsOfOneBlockShareOneCallTimeOut) {
  AudioWriter w;
  FakeMicrophone mic;
  auto big = Ramp(5760);  // three calls
  double before = platform::MonotonicSeconds();
  w.WriteAudio(&mic, big.data(), 5760 * 2);
  ASSERT_EQ(mic.deadlines.size(), 3u);
  EXPECT_GE(mic.deadlines[0], before + platform::kDeviceCallTimeoutMs / 1000.0);
  EXPECT_EQ(mic.deadlines[1], mic.deadlines[0]);
  EXPECT_EQ(mic.deadlines[2], mic.deadlines[0]);
  // A microphone that takes 60 % of the time-out per call: once the shared
  // deadline has passed, the rest of the block is not written.
  mic.takesMs = platform::kDeviceCallTimeoutMs * 6 / 10;
  mic.writes.clear();
  w.WriteAudio(&mic, big.data(), 5760 * 2);
  EXPECT_GE(mic.writes.size(), 1u);
  EXPECT_LE(mic.writes.size(), 2u);
}

}  // namespace
}  // namespace zelvo::output
