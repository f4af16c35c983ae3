// Four engines showing the idle screen, as when the computer starts and no
// phone is around: the frames each camera receives per second and the CPU
// the whole process spends on them, as a share of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "engine/Engine.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"

namespace {

struct CpuSeconds {
  double user = 0, system = 0;
};

CpuSeconds ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6,
          u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6};
}

// The formats the cameras' readers ask for, by the benchmark's second argument.
constexpr const char* kFormats[] = {"640x480:rgb24:30", "1920x1080:rgb24:30", "1920x1080:yuy2:30",
                                    "3840x2160:yuy2:30"};

int64_t CameraFrames(const zelvo::test::DeviceService& service, int camera) {
  nlohmann::json status = service.Status();
  for (const auto& c : status["cameras"]) {
    if (c.value("index", -1) == camera) return c.value("frames", int64_t{0});
  }
  return 0;
}

void BM_FourIdleEngines(benchmark::State& state) {
  const char* format = kFormats[state.range(1)];
  state.SetLabel(format);
  zelvo::test::DeviceService service({"--format", format});
  if (!service.Ready()) {
    state.SkipWithError("device service did not start");
    return;
  }
  std::vector<std::unique_ptr<zelvo::engine::Engine>> engines;
  for (int i = 0; i < 4; ++i) {
    engines.push_back(std::make_unique<zelvo::engine::Engine>(i, nullptr));
    if (!engines.back()->Open()) {
      state.SkipWithError("an engine did not open");
      return;
    }
  }
  // Past one loop of the animation (1.36 s): every animation frame of the
  // format has been drawn and converted once, so the window measures the
  // idle screen as it runs from then on.
  zelvo::platform::SleepMs(2000);
  const double seconds = static_cast<double>(state.range(0));
  for (auto _ : state) {
    int64_t frames0[4];
    for (int i = 0; i < 4; ++i) frames0[i] = CameraFrames(service, i);
    CpuSeconds cpu0 = ProcessCpuSeconds();
    double wall0 = zelvo::platform::MonotonicSeconds();
    zelvo::platform::SleepMs(static_cast<int>(seconds * 1000));
    double wall = zelvo::platform::MonotonicSeconds() - wall0;
    CpuSeconds cpu1 = ProcessCpuSeconds();
    double user = cpu1.user - cpu0.user;
    double system = cpu1.system - cpu0.system;
    double minFps = 1e9, maxFps = 0;
    for (int i = 0; i < 4; ++i) {
      double fps = (CameraFrames(service, i) - frames0[i]) / wall;
      minFps = std::min(minFps, fps);
      maxFps = std::max(maxFps, fps);
    }
    state.SetIterationTime(wall);
    // System time is mostly the pumps' wake-ups and their device calls; user
    // time is the engines' own copying of idle pictures into frame slots.
    state.counters["cpu_percent_of_one_core"] = 100.0 * (user + system) / wall;
    state.counters["user_percent"] = 100.0 * user / wall;
    state.counters["system_percent"] = 100.0 * system / wall;
    state.counters["min_camera_fps"] = minFps;
    state.counters["max_camera_fps"] = maxFps;
  }
  engines.clear();
}
BENCHMARK(BM_FourIdleEngines)
    ->ArgNames({"seconds", "format"})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Args({5, 2})
    ->Args({5, 3})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
