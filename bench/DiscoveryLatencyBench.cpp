// How soon discovery reports a phone that starts announcing: seconds from
// its first datagram to its report, over 20 trials started at spread-out
// moments of the discovery cycle, while another phone keeps announcing on
// the other family. Runs inside the private network of tests/netns (as
// `./run.sh bench` runs every benchmark): the datagrams go out of zv0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/DnsSdBrowser.h"
#include "link/PhoneSinks.h"
#include "support/GroupSender.h"

namespace {

class ReportedIds : public zelvo::link::NetworkPhoneSink {
 public:
  void PhoneFound(const zelvo::link::PhoneId& id, uint32_t, const std::string&,
                  const zelvo::platform::SocketAddress*, uint16_t) override {
    std::lock_guard<std::mutex> lock(lock_);
    ids_.push_back(id);
  }
  bool Has(const zelvo::link::PhoneId& id) {
    std::lock_guard<std::mutex> lock(lock_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

 private:
  std::mutex lock_;
  std::vector<zelvo::link::PhoneId> ids_;
};

zelvo::link::PhoneId Id(int n) {
  zelvo::link::PhoneId id;
  id.bytes[0] = static_cast<uint8_t>(n);
  id.bytes[15] = 0xbe;
  return id;
}

void BM_FirstDatagramToReported(benchmark::State& state) {
  const char* interface = std::getenv("ZELVO_NETNS_IF_A");
  if (interface == nullptr) {
    state.SkipWithError("run inside tests/netns/netns-run.sh");
    return;
  }
  ReportedIds sink;
  zelvo::discovery::DnsSdBrowser browser;
  browser.Restart(&sink);
  zelvo::test::GroupSender sender(interface);
  // Past the run's start: its listeners are open.
  zelvo::test::FirstDatagramToReported(
      sender, 1, [](int) { return Id(200); }, [&](const auto& id) { return sink.Has(id); }, Id(199),
      0.5, 30.0);
  const int trials = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> s = zelvo::test::FirstDatagramToReported(
        sender, trials, [](int trial) { return Id(trial + 1); },
        [&](const auto& id) { return sink.Has(id); }, Id(199), 0.5, 30.0);
    std::sort(s.begin(), s.end());
    state.SetIterationTime(s.back() > 0 ? s.back() : 30.0);
    state.counters["min_s"] = s.front();
    state.counters["median_s"] = s[s.size() / 2];
    state.counters["max_s"] = s.back();
    state.counters["not_reported"] =
        static_cast<double>(std::count_if(s.begin(), s.end(), [](double v) { return v < 0; }));
  }
  browser.Restart(nullptr);
}
BENCHMARK(BM_FirstDatagramToReported)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
