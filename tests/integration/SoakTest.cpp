// The soak: four engines and four simulated phones at 1280x720 for ten
// minutes (ZELVO_SOAK_SECONDS sets another length), one phone killed and
// started again every 20 s in turn. Every 10 s it samples this process's
// resident memory, threads and open descriptors, and each camera's frames;
// it fails when any of the three grows beyond a small tolerance over the
// level after the first round of restarts, when a camera stops receiving
// frames, when a phone's pictures stop being acknowledged (or a restarted
// phone is not streaming again within 20 s), or when anything hangs.
// A long check, named in the README with the command that runs it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

constexpr int kPhones = 4;
constexpr int kSampleSeconds = 10;
constexpr int kSamplesPerRestart = 2;  // a restart every 20 s
// Growth allowed over the level after the first round of restarts.
constexpr double kRssSlackMiB = 12.0;
constexpr double kRssSlackShare = 0.05;
constexpr int kThreadSlack = 4;  // links coming and going between samples
constexpr int kFdSlack = 8;

struct Sample {
  double seconds = 0;
  double rssMiB = 0;
  int threads = 0;
  int fds = 0;
  std::vector<uint64_t> cameraFrames;
  std::vector<size_t> acks;  // of each phone process now running
};

int Entries(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The host's callbacks only count, so that the test itself holds no more
// memory the longer it runs.
std::atomic<uint64_t> gStatusCalls{0}, gListCalls{0};
void CountStatus(int32_t, int32_t) {
  gStatusCalls.fetch_add(1, std::memory_order_relaxed);
}
void CountListItem(int32_t, int32_t, const char*, const char*, int32_t) {
  gListCalls.fetch_add(1, std::memory_order_relaxed);
}

std::string PhoneIdHex(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%02x0000000000000000000000000000%02x", 0x30 + i, i);
  return id;
}

std::unique_ptr<test::PhoneProcess> StartPhone(int i) {
  return std::make_unique<test::PhoneProcess>(
      std::vector<std::string>{"--id", PhoneIdHex(i), "--name", "Soak" + std::to_string(i),
                               "--modes", "1280x720@30"},
      std::vector<std::string>{"sent", "frame_ack", "audio_packet", "video_packet", "stats",
                               "audio_skipped", "video_skipped"});
}

void Announce(Engine& e, int i, const test::PhoneProcess& phone) {
  test::AnnounceOnLoopback(
      e, test::MakePhoneId(static_cast<uint8_t>(0x30 + i), static_cast<uint8_t>(i)),
      phone.LinkPort());
}

TEST(Soak, DISABLED_FourEnginesFourPhonesOneRestartedEvery20Seconds) {
  double length = 600;
  if (const char* s = std::getenv("ZELVO_SOAK_SECONDS")) length = std::atof(s);
  ASSERT_GE(length, 120.0) << "the soak needs a round of restarts and samples after it";
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  for (int i = 0; i < kPhones; ++i) {
    ASSERT_EQ(service.Run({"set-format", std::to_string(i), "1280x720:rgb24:30"}).exitCode, 0);
  }
  std::vector<std::unique_ptr<test::PhoneProcess>> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.push_back(StartPhone(i));
    ASSERT_TRUE(phones.back()->Ready());
  }
  std::vector<std::unique_ptr<Engine>> engines;
  for (int i = 0; i < kPhones; ++i) {
    engines.push_back(std::make_unique<Engine>(i, CountStatus));
    engines.back()->SetCallbacks(nullptr, nullptr, CountListItem, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_TRUE(engines.back()->Open());
  }
  for (int i = 0; i < kPhones; ++i) Announce(*engines[0], i, *phones[i]);
  for (int i = 0; i < kPhones; ++i) {
    ASSERT_TRUE(phones[i]->WaitFor(
        [](const auto& j) { return test::IsEvent(j, "format_request") && j["width"] == 1280; },
        60000))
        << "phone " << i;
  }

  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<Sample> samples;
  std::vector<int> restartedAtSample(kPhones, -100);
  const int total = static_cast<int>(length / kSampleSeconds);
  // The level once each phone was restarted and is streaming again.
  const int baseline = kPhones * kSamplesPerRestart + 2;
  int restarts = 0;
  for (int n = 1; n <= total && !HasFailure(); ++n) {
    while (elapsed() < n * kSampleSeconds) platform::SleepMs(50);
    Sample s;
    s.seconds = elapsed();
    s.rssMiB = ResidentMiB();
    s.threads = Entries("/proc/self/task");
    s.fds = Entries("/proc/self/fd");
    nlohmann::json status = service.Status();
    ASSERT_TRUE(status.is_object()) << "the device service does not answer";
    for (const auto& c : status["cameras"]) s.cameraFrames.push_back(c.value("frames", 0ull));
    for (auto& p : phones) s.acks.push_back(p->Count("frame_ack"));
    std::printf("soak %6.1f s: rss %.1f MiB, %d threads, %d fds, camera frames", s.seconds,
                s.rssMiB, s.threads, s.fds);
    for (uint64_t f : s.cameraFrames) std::printf(" %llu", static_cast<unsigned long long>(f));
    std::printf(", acks");
    for (size_t a : s.acks) std::printf(" %zu", a);
    std::printf("\n");
    std::fflush(stdout);

    if (!samples.empty()) {
      const Sample& last = samples.back();
      for (size_t c = 0; c < s.cameraFrames.size() && c < last.cameraFrames.size(); ++c) {
        EXPECT_GT(s.cameraFrames[c], last.cameraFrames[c]) << "camera " << c << " stopped";
      }
      for (int i = 0; i < kPhones; ++i) {
        int age = n - restartedAtSample[i];  // samples since the phone was started
        if (age == 1) continue;              // still being found and linked
        size_t before = age == 2 ? 0 : last.acks[static_cast<size_t>(i)];
        EXPECT_GT(s.acks[static_cast<size_t>(i)], before)
            << "phone " << i << "'s pictures stopped reaching a camera";
      }
    }
    if (n > baseline) {
      const Sample& b = samples[static_cast<size_t>(baseline - 1)];
      EXPECT_LE(s.rssMiB, b.rssMiB * (1 + kRssSlackShare) + kRssSlackMiB) << "memory grows";
      EXPECT_LE(s.threads, b.threads + kThreadSlack) << "threads grow";
      EXPECT_LE(s.fds, b.fds + kFdSlack) << "descriptors grow";
    }
    samples.push_back(s);

    if (n % kSamplesPerRestart == 0 && n < total) {
      int i = restarts++ % kPhones;
      phones[static_cast<size_t>(i)]->Kill();
      phones[static_cast<size_t>(i)] = StartPhone(i);
      ASSERT_TRUE(phones[static_cast<size_t>(i)]->Ready()) << "phone " << i << " did not start";
      Announce(*engines[0], i, *phones[static_cast<size_t>(i)]);
      restartedAtSample[i] = n;
    }
  }
  std::printf("soak: %d samples, %d restarts, %.0f s, %llu status and %llu phone list callbacks\n",
              static_cast<int>(samples.size()), restarts, elapsed(),
              static_cast<unsigned long long>(gStatusCalls.load()),
              static_cast<unsigned long long>(gListCalls.load()));

  // Going down must not hang either.
  auto stop = std::async(std::launch::async, [&] {
    for (auto it = engines.rbegin(); it != engines.rend(); ++it) it->reset();
  });
  if (stop.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the engines did not stop within 60 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
}

}  // namespace
}  // namespace zelvo::engine
