// Resident memory of four open engines, as when the computer starts with
// four virtual cameras and no phone: the process's resident set before and
// after opening them, in total and per engine.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"

namespace {

// A field of /proc/self/status ("VmRSS", "RssAnon", "RssShmem") in bytes;
// 0 when it cannot be read.
double StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  return 0.0;
}
double ResidentBytes() {
  return StatusBytes("VmRSS");
}

// BM_FourOpenEngines/WIDTH/HEIGHT: the cameras' format at that size (YUY2).
void BM_FourOpenEngines(benchmark::State& state) {
  const std::string format =
      std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)) + ":yuy2:30";
  zelvo::test::DeviceService service({"--format", format});
  if (!service.Ready()) {
    state.SkipWithError("device service did not start");
    return;
  }
  for (auto _ : state) {
    const double before = ResidentBytes();
    const double anonBefore = StatusBytes("RssAnon"), shmemBefore = StatusBytes("RssShmem");
    std::vector<std::unique_ptr<zelvo::engine::Engine>> engines;
    for (int i = 0; i < 4; ++i) {
      engines.push_back(std::make_unique<zelvo::engine::Engine>(i, nullptr));
      if (!engines.back()->Open()) {
        state.SkipWithError("an engine did not open");
        return;
      }
    }
    // Every pump has drawn and written its idle screen a few times.
    zelvo::platform::SleepMs(2000);
    const double after = ResidentBytes();
    state.counters["rss_before_mib"] = before / (1 << 20);
    state.counters["rss_open_mib"] = after / (1 << 20);
    state.counters["per_engine_mib"] = (after - before) / 4 / (1 << 20);
    // Private memory, and the shared frame areas handed to the service.
    state.counters["per_engine_private_mib"] =
        (StatusBytes("RssAnon") - anonBefore) / 4 / (1 << 20);
    state.counters["per_engine_shared_mib"] =
        (StatusBytes("RssShmem") - shmemBefore) / 4 / (1 << 20);
    for (auto& e : engines) e->Stop();
    engines.clear();
  }
}
BENCHMARK(BM_FourOpenEngines)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
