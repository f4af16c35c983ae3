// How fast a link recovers after a phone floods the host with reports while
// the host's callback is slow (1 ms per state report): the phone sends
// 20,000 Control messages, then Goodbye; measured is the time from the
// goodbye until the phone's next link has its FormatRequest (`recovery_s`),
// and how long the host then still needs to take what it was sent
// (`host_catch_up_s`), with the reports it did not get (`dropped`).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/Engine.h"
#include "link/PhoneId.h"
#include "platform/SocketAddress.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace {

constexpr int kFlood = 20000;
std::atomic<int> gReports{0};

void SlowState(int32_t, int32_t, int32_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gReports.fetch_add(1, std::memory_order_relaxed);
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_RecoveryAfterCallbackFlood(benchmark::State& state) {
  zelvo::test::DeviceService service;
  if (!service.Ready()) {
    state.SkipWithError("device service did not start");
    return;
  }
  for (auto _ : state) {
    zelvo::test::PhoneProcess phone(
        {"--id", "2d000000000000000000000000000004", "--name", "Flood", "--no-audio"});
    if (!phone.Ready()) {
      state.SkipWithError("phone simulator did not start");
      return;
    }
    gReports = 0;
    zelvo::engine::Engine e(0, nullptr);
    e.SetCallbacks(SlowState, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!e.Open()) {
      state.SkipWithError("the engine did not open");
      return;
    }
    zelvo::link::PhoneId id;
    id.bytes[0] = 0x2d;
    id.bytes[15] = 0x04;
    zelvo::platform::SocketAddress4 a = zelvo::platform::Loopback4(phone.LinkPort());
    e.PhoneFound(id, 7, "", reinterpret_cast<zelvo::platform::SocketAddress*>(&a),
                 zelvo::platform::ToNetworkOrder(phone.LinkPort()));
    if (!phone.WaitForEvent("frame_ack", 5, 30000)) {
      state.SkipWithError("the phone never streamed");
      return;
    }
    // Control 3: the engine sends none of its own that the phone would echo.
    phone.Command("control 3 0 " + std::to_string(kFlood));
    phone.Command("goodbye");
    auto goodbye = std::chrono::steady_clock::now();
    bool recovered = phone.WaitForEvent("format_request", 2, 120000);
    state.counters["recovery_s"] = recovered ? Since(goodbye) : -1.0;
    e.WaitForCallbacks(120000);
    state.counters["host_catch_up_s"] = Since(goodbye);
    state.counters["reports"] = gReports.load();
    state.counters["dropped"] = static_cast<double>(e.DroppedCallbacks());
    e.Stop();
  }
}
BENCHMARK(BM_RecoveryAfterCallbackFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
