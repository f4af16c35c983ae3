// Sound end to end through real processes: the phone simulator's 440 Hz
// Opus tone, decoded by an engine, is what a program recording the virtual
// microphone hears; and with the phone's clock running fast the
// microphone's buffer level stays bounded (a long check, run on request).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

constexpr int kSampleRate = 48000;
constexpr size_t kWavHeaderBytes = 44;
constexpr int kPatienceMs = 60000;

link::PhoneId PhoneId() {
  return test::MakePhoneId(0x3d, 0x04);
}

// Tells the engine about the simulator as a network discovery would.
void Announce(Engine& e, const test::PhoneProcess& phone) {
  test::AnnounceOnLoopback(e, PhoneId(), phone.LinkPort());
}

using test::IsEvent;

// The 16-bit samples of a 48 kHz mono WAV file as `record` writes it.
std::vector<int16_t> ReadWavSamples(const std::string& path) {
  std::string bytes = test::ReadFileBytes(path);
  if (bytes.size() < kWavHeaderBytes) return {};
  std::vector<int16_t> samples((bytes.size() - kWavHeaderBytes) / 2);
  std::memcpy(samples.data(), bytes.data() + kWavHeaderBytes, samples.size() * 2);
  return samples;
}

struct ToneReport {
  size_t first = 0, last = 0;  // the stretch from the first to the last sound sample
  double hertz = 0.0;          // from the periods between upward zero crossings
  size_t longestGap = 0;       // samples of the longest silence inside the stretch
};

// Sound is anything louder than a whisper; the tone's peaks are at half scale.
constexpr int kSilence = 64;

ToneReport AnalyseTone(const std::vector<int16_t>& s) {
  ToneReport r;
  auto loud = [](int16_t v) { return std::abs(static_cast<int>(v)) > kSilence; };
  auto first = std::find_if(s.begin(), s.end(), loud);
  auto last = std::find_if(s.rbegin(), s.rend(), loud);
  if (first == s.end()) return r;
  r.first = static_cast<size_t>(first - s.begin());
  r.last = s.size() - 1 - static_cast<size_t>(last - s.rbegin());
  size_t run = 0;
  std::vector<double> crossings;
  for (size_t i = r.first; i <= r.last; ++i) {
    run = loud(s[i]) ? 0 : run + 1;
    r.longestGap = std::max(r.longestGap, run);
    if (i > r.first && s[i - 1] < 0 && s[i] >= 0) {
      // Where the line between the two samples crosses zero.
      crossings.push_back(static_cast<double>(i - 1) +
                          static_cast<double>(-s[i - 1]) / static_cast<double>(s[i] - s[i - 1]));
    }
  }
  if (crossings.size() < 3) return r;
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                   sorted.end());
  const double median = sorted[sorted.size() / 2];
  // A period spanning a gap or a seam between blocks says nothing about the
  // tone's pitch: only whole periods near the typical one count.
  double sum = 0.0;
  size_t whole = 0;
  for (double p : periods) {
    if (std::fabs(p - median) <= 0.02 * median) {
      sum += p;
      ++whole;
    }
  }
  if (whole > 0) r.hertz = kSampleRate * static_cast<double>(whole) / sum;
  return r;
}

// The microphone's fields from `status --json`.
nlohmann::json Microphone(const test::DeviceService& service) {
  nlohmann::json status = service.Status();
  if (status.is_null()) return nullptr;
  for (const auto& m : status["microphones"]) {
    if (m.value("index", -1) == 0) return m;
  }
  return nullptr;
}

class MediaSound : public ::testing::Test {
 protected:
  // Starts the phone with `options`, connects an engine and waits until the
  // phone has sent `packets` sound packets.
  void Start(const std::vector<std::string>& options, size_t packets) {
    ASSERT_TRUE(service.Ready()) << service.Failure();
    std::vector<std::string> args{"--id", "3d000000000000000000000000000004", "--name", "Sound"};
    args.insert(args.end(), options.begin(), options.end());
    phone = std::make_unique<test::PhoneProcess>(args);
    ASSERT_TRUE(phone->Ready());
    engine = std::make_unique<Engine>(0, nullptr);
    ASSERT_TRUE(engine->Open());
    Announce(*engine, *phone);
    ASSERT_TRUE(phone->WaitFor(
        [&](const nlohmann::json& j) {
          return IsEvent(j, "sent") && j.value("message", "") == "audio_packet" &&
                 j.value("packet", size_t{0}) + 1 >= packets;
        },
        kPatienceMs));
  }
  void TearDown() override {
    if (engine) engine->Stop();
    engine.reset();
    phone.reset();
  }

  test::DeviceService service;
  std::unique_ptr<test::PhoneProcess> phone;
  std::unique_ptr<Engine> engine;
};

TEST_F(MediaSound, TheRecordedMicrophoneHoldsThePhonesToneWithoutGaps) {
  // Three seconds of sound under way: the microphone plays each block as soon
  // as it is written, so its level finds its margin over the first seconds.
  Start({}, 150);
  const std::string wav = service.Environment().Root() + "/tone.wav";
  test::CommandResult r = service.Run({"record", "0", "--seconds", "4", "--wav", wav});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto values = test::NamedValues(r.out);
  ASSERT_FALSE(values.empty()) << r.out;
  std::vector<int16_t> samples = ReadWavSamples(wav);
  ASSERT_EQ(samples.size(), 4u * kSampleRate);
  // Sound was written for nearly the whole recording.
  EXPECT_GT(std::stoul(values["sound"]), samples.size() * 9 / 10) << r.out;

  ToneReport tone = AnalyseTone(samples);
  ASSERT_GT(tone.last, tone.first);
  EXPECT_GT(tone.last - tone.first, samples.size() * 9 / 10);
  EXPECT_NEAR(tone.hertz, 440.0, 1.0);
  EXPECT_LE(tone.longestGap, static_cast<size_t>(kSampleRate * 25 / 1000))
      << "a gap of " << tone.longestGap * 1000.0 / kSampleRate << " ms";
  RecordProperty("hertz", std::to_string(tone.hertz));
  RecordProperty("longest_gap_ms", std::to_string(tone.longestGap * 1000.0 / kSampleRate));
}

// Two minutes of a phone whose clock runs 0.5 % fast: it sends 480 bytes of
// sound a second more than the microphone plays, which left alone would pile
// up to more than 57,000 bytes. The engine drops a few samples per block
// instead, so the level settles. Run it with integration_tests
// --gtest_also_run_disabled_tests --gtest_filter='MediaSound.DISABLED_*'
TEST_F(MediaSound, DISABLED_WithThePhonesClockFastTheMicrophoneLevelStaysBounded) {
  Start({"--clock-offset", "0.5"}, 50);
  constexpr int kSeconds = 120;
  // The level the microphone holds, once a second.
  std::vector<double> held;
  uint64_t bytesBefore = Microphone(service).value("bytes", uint64_t{0});
  const double start = platform::MonotonicSeconds();
  for (int i = 1; i <= kSeconds; ++i) {
    while (platform::MonotonicSeconds() - start < i) platform::SleepMs(20);
    nlohmann::json m = Microphone(service);
    ASSERT_FALSE(m.is_null());
    held.push_back(m.value("held", 0.0));
  }
  const double elapsed = platform::MonotonicSeconds() - start;
  uint64_t written = Microphone(service).value("bytes", uint64_t{0}) - bytesBefore;
  auto maxOf = [&](size_t from, size_t to) {
    return *std::max_element(held.begin() + static_cast<long>(from),
                             held.begin() + static_cast<long>(to));
  };
  const double firstMinute = maxOf(10, 60), secondMinute = maxOf(60, held.size());
  std::printf("microphone level: at most %.0f bytes in 10..60 s, %.0f in 60..120 s\n", firstMinute,
              secondMinute);
  std::printf("written %.1f bytes/s against 96000 played\n",
              static_cast<double>(written) / elapsed);
  RecordProperty("max_held_first_minute", std::to_string(firstMinute));
  RecordProperty("max_held_second_minute", std::to_string(secondMinute));
  // Bounded: far below what the surplus would have piled up, and not growing
  // from one minute to the next by more than a block.
  EXPECT_LT(secondMinute, 24000.0);
  EXPECT_LT(secondMinute, firstMinute + 3840.0);
  // The surplus was dropped: the microphone took about what it played.
  EXPECT_LT(static_cast<double>(written) / elapsed, 96000.0 * 1.003);
}

}  // namespace
}  // namespace zelvo::engine
