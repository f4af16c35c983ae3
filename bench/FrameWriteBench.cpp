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
// Run inside tests/netns/netns-run.sh, as `./run.sh bench` does.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output/VirtualCameraOutput.h"
#include "support/DeviceService.h"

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
  return ok ? 0 : 1;
}
