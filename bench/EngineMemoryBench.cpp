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

// VmRSS of this process in bytes; 0 when it cannot be read.
double ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0.0;
}

void BM_FourOpenEngines(benchmark::State& state) {
  zelvo::test::DeviceService service;
  if (!service.Ready()) {
    state.SkipWithError("device service did not start");
    return;
  }
  for (auto _ : state) {
    const double before = ResidentBytes();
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
    for (auto& e : engines) e->Stop();
    engines.clear();
  }
}
BENCHMARK(BM_FourOpenEngines)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
