// What handing one picture to the device service costs, by shared slot (the
// default) and in the write call itself (a service started with
// --no-shared-frames), measured in the same run at 1920x1080 and 3840x2160
// YUY2 and 3840x2160 RGB24.
//
// An engine's camera output attached to a real `zelvo-devices` (no output:
// the service keeps each frame for its readers, which is where either road
// ends) takes a frame slot as the frame producer does, has the slot's
// destination filled (the conversion, the same for both roads and not
// counted), and writes it as the frame pump does. Per picture:
//   write_ms    wall time of the write, WriteFrame's call until its reply is applied;
//   host_ms     CPU time of the writing thread in that call (user + system);
//   service_ms  CPU time of the whole service process over the run, per picture.
// `ratio` is the shared road's host + service CPU over the in-call road's.
//
// Then the whole road of a stream, both ways: the phone simulator streams
// its 1080p30 and 2160p30 test pattern to an engine in this process, which
// decodes it and feeds the service's camera (YUY2 at the phone's size);
// over 10 s of steady streaming, CPU per picture kept by the service of
// this process (`host_ms`: decoding, converting and writing) and of the
// service (`service_ms`), with the pictures a second the camera kept.
// Run inside tests/netns/netns-run.sh, as `./run.sh bench` does.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "integration/EngineTestSupport.h"
#include "output/VirtualCameraOutput.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace {

using zelvo::output::CameraFormat;
using zelvo::output::FrameBytes;
using zelvo::output::kPixelRgb24;
using zelvo::output::kPixelYuy2;
using zelvo::output::VirtualCameraOutput;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User + system CPU seconds of process `pid` so far; -1 when unreadable.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 on: state ... utime is field 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  bool ok = false;
  double writeMs = 0, hostMs = 0, serviceMs = 0;
};

Result Run(const char* format, bool shared, int pictures) {
  Result r;
  std::vector<std::string> options{"--format", format};
  if (!shared) options.push_back("--no-shared-frames");
  zelvo::test::DeviceService service(options);
  if (!service.Ready()) {
    fprintf(stderr, "device service: %s\n", service.Failure().c_str());
    return r;
  }
  VirtualCameraOutput out(0, nullptr, zelvo::platform::SystemCaptureDevices(), false);
  if (!out.Open() || out.SharingFrames() != shared) {
    fprintf(stderr, "the camera output did not open as asked\n");
    return r;
  }
  // The first write brings the service's format.
  CameraFormat f = out.CurrentFormat();
  out.WriteFrame(out.slotA.pixels.get(), static_cast<int32_t>(FrameBytes(f)));
  f = out.CurrentFormat();
  const int32_t bytes = static_cast<int32_t>(FrameBytes(f));
  nlohmann::json before = service.Status()["cameras"][0];

  std::vector<double> writes;
  double hostCpu = 0;
  double serviceStart = ProcessCpuSeconds(service.Pid());
  for (int i = 0; i < pictures; ++i) {
    uint8_t* destination = out.TakeFrameDestination(out.slotA);
    std::memset(destination, 16 + i % 200, static_cast<size_t>(bytes));  // the conversion
    out.slotA.size = bytes;
    double wall = WallSeconds(), cpu = ThreadCpuSeconds();
    out.WriteFrameSlot(out.slotA);
    hostCpu += ThreadCpuSeconds() - cpu;
    writes.push_back(WallSeconds() - wall);
  }
  double serviceCpu = ProcessCpuSeconds(service.Pid()) - serviceStart;

  // The run's own checks: every picture kept, by the road asked for.
  nlohmann::json after = service.Status()["cameras"][0];
  int64_t kept = after.value("frames", 0) - before.value("frames", 0);
  int64_t bySlot = after.value("sharedWrites", 0) - before.value("sharedWrites", 0);
  if (kept != pictures || (shared ? bySlot != pictures : bySlot != 0)) {
    fprintf(stderr, "%s %s: %lld kept, %lld by slot, of %d\n", format,
            shared ? "shared" : "in-call", static_cast<long long>(kept),
            static_cast<long long>(bySlot), pictures);
    return r;
  }
  std::sort(writes.begin(), writes.end());
  r.ok = true;
  r.writeMs = writes[writes.size() / 2] * 1000;
  r.hostMs = hostCpu / pictures * 1000;
  r.serviceMs = serviceCpu / pictures * 1000;
  return r;
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct StreamResult {
  bool ok = false;
  double fps = 0, hostMs = 0, serviceMs = 0;
};

StreamResult Stream(int width, int height, bool shared) {
  StreamResult r;
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> options{"--format", size + ":yuy2:30"};
  if (!shared) options.push_back("--no-shared-frames");
  zelvo::test::DeviceService service(options);
  zelvo::test::PhoneProcess phone(
      {"--id", "3c000000000000000000000000000003", "--modes", size + "@30", "--no-audio"},
      {"sent", "frame_ack"});
  if (!service.Ready() || !phone.Ready()) {
    fprintf(stderr, "the service or the phone did not start\n");
    return r;
  }
  zelvo::engine::Engine engine(0, nullptr);
  if (!engine.Open()) return r;
  zelvo::test::AnnounceOnLoopback(engine, zelvo::test::MakePhoneId(0x3c, 0x03), phone.LinkPort());
  auto frames = [&] {
    nlohmann::json c = service.Status()["cameras"][0];
    return std::make_pair(c.value("frames", int64_t{0}), c.value("sharedWrites", int64_t{0}));
  };
  // Streaming, then two seconds to settle.
  for (double end = zelvo::platform::MonotonicSeconds() + 60; frames().first < 30;) {
    if (zelvo::platform::MonotonicSeconds() > end) {
      fprintf(stderr, "%s: no pictures reached the camera\n", size.c_str());
      return r;
    }
    zelvo::platform::SleepMs(100);
  }
  zelvo::platform::SleepMs(2000);
  auto [frames0, shared0] = frames();
  double wall0 = WallSeconds(), host0 = SelfCpuSeconds(),
         service0 = ProcessCpuSeconds(service.Pid());
  zelvo::platform::SleepMs(10000);
  auto [frames1, shared1] = frames();
  double wall = WallSeconds() - wall0, host = SelfCpuSeconds() - host0;
  double serviceCpu = ProcessCpuSeconds(service.Pid()) - service0;
  engine.Stop();
  double n = static_cast<double>(frames1 - frames0);
  // The run's own check: the road asked for (by slot: most writes; a write
  // that finds every slot still read goes in the call).
  int64_t bySlot = shared1 - shared0;
  if (n <= 0 || (shared ? bySlot < (frames1 - frames0) / 2 : bySlot != 0)) {
    fprintf(stderr, "%s %s: %.0f pictures, %lld by slot\n", size.c_str(),
            shared ? "shared" : "in-call", n, static_cast<long long>(bySlot));
    return r;
  }
  r.ok = true;
  r.fps = n / wall;
  r.hostMs = host / n * 1000;
  r.serviceMs = serviceCpu / n * 1000;
  return r;
}

}  // namespace

int main() {
  struct Case {
    const char* format;
    int pictures;
  } cases[] = {{"1920x1080:yuy2:30", 300}, {"3840x2160:yuy2:30", 120}, {"3840x2160:rgb24:30", 90}};
  bool ok = true;
  for (const Case& c : cases) {
    Result socket = Run(c.format, false, c.pictures);
    Result shared = Run(c.format, true, c.pictures);
    if (!socket.ok || !shared.ok) {
      ok = false;
      continue;
    }
    for (const auto& [name, r] : {std::pair{"in-call", socket}, std::pair{"shared", shared}}) {
      printf("frame_write %-18s %-8s write_ms %.3f host_ms %.3f service_ms %.3f\n", c.format, name,
             r.writeMs, r.hostMs, r.serviceMs);
    }
    printf("frame_write %-18s ratio %.3f (shared / in-call, host + service CPU per picture)\n",
           c.format, (shared.hostMs + shared.serviceMs) / (socket.hostMs + socket.serviceMs));
  }
  for (auto [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    StreamResult socket = Stream(width, height, false);
    StreamResult shared = Stream(width, height, true);
    if (!socket.ok || !shared.ok) {
      ok = false;
      continue;
    }
    for (const auto& [name, r] : {std::pair{"in-call", socket}, std::pair{"shared", shared}}) {
      printf("stream %dx%d yuy2 %-8s fps %.1f host_ms %.3f service_ms %.3f\n", width, height, name,
             r.fps, r.hostMs, r.serviceMs);
    }
    printf("stream %dx%d yuy2 ratio %.3f (shared / in-call, host + service CPU per picture)\n",
           width, height, (shared.hostMs + shared.serviceMs) / (socket.hostMs + socket.serviceMs));
  }
  return ok ? 0 : 1;
}
