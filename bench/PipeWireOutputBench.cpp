// What the device service's PipeWire output costs per 1080p30 picture, from
// the engine's write to the PipeWire buffer being queued, for a reader of
// YUY2 (the frame goes out as written: one copy) and of I420 (one
// libswscale conversion), against one memcpy and one sws_scale of the same
// frame measured in the same run.
//
// A private PipeWire stack and the device service run as the tests run
// them; a GStreamer reader (pipewiresrc into fakesink) holds the camera
// node in its format while this program writes 1080p YUY2 frames at 30 a
// second through the camera's device socket, as the engine's frame pump
// does, either in the Write call itself or (as the engine does by default)
// named by its slot in a frame area shared with the service. The service
// measures, per picture queued:
//   convert     its copy or conversion into the PipeWire buffer, and the queueing;
//   kept->queued  from the frame kept (transfer done) to the buffer queued;
//   write->queued from the Write call's first byte arriving to the buffer queued.
// Run inside tests/netns/netns-run.sh, as `./run.sh bench` does.
extern "C" {
#include <libswscale/swscale.h>
}

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/SharedMemory.h"
#include "service/DeviceCalls.h"
#include "support/DeviceService.h"
#include "support/PipeWireStack.h"

namespace {

using namespace zelvo::test;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 2;
constexpr int kPictures = 150;  // five seconds at 30 a second

double MeanNs(const std::function<void()>& work, int repeats) {
  work();  // warm: pages touched, contexts made
  auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) work();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / repeats;
}

struct Baseline {
  double memcpyNs = 0, swsNs = 0;
};

// One memcpy of a 1080p YUY2 frame, and one sws_scale of it into I420, as
// the service's writer sets it up. Each round takes the next of 16 frame
// pairs (128 MiB in all, more than the caches hold), so each meets memory
// as the service does with a frame that has just arrived.
Baseline MeasureBaseline() {
  constexpr int kRing = 16;
  std::vector<std::vector<uint8_t>> from(kRing), to(kRing);
  for (int i = 0; i < kRing; ++i) {
    from[i].assign(kFrameBytes + 64, static_cast<uint8_t>(0x40 + i));
    to[i].assign(kFrameBytes + 64, 0);
  }
  Baseline b;
  int round = 0;
  b.memcpyNs = MeanNs(
      [&] {
        int i = round++ % kRing;
        std::memcpy(to[i].data(), from[i].data(), kFrameBytes);
      },
      320);
  SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUYV422, kWidth, kHeight,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  b.swsNs = MeanNs(
      [&] {
        int i = round++ % kRing;
        const uint8_t* src[4] = {from[i].data(), nullptr, nullptr, nullptr};
        int srcStride[4] = {kWidth * 2, 0, 0, 0};
        uint8_t* dst[4] = {to[i].data(), to[i].data() + kWidth * kHeight,
                           to[i].data() + kWidth * kHeight * 5 / 4, nullptr};
        int dstStride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
        sws_scale(context, src, srcStride, 0, kHeight, dst, dstStride);
      },
      160);
  sws_freeContext(context);
  return b;
}

// Starts gst-launch-1.0 reading the camera node in `format` until stopped.
pid_t StartReader(const std::string& format) {
  std::string caps = "video/x-raw,format=" + format + ",width=" + std::to_string(kWidth) +
                     ",height=" + std::to_string(kHeight);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=zelvo-webcam",
           "!", caps.c_str(), "!", "fakesink", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

struct Figures {
  double pictures = 0, copies = 0, convertNs = 0, keptNs = 0, arrivedNs = 0;
};

Figures Read(const DeviceService& service) {
  Figures f;
  nlohmann::json status = service.Status();
  if (!status.is_object()) return f;
  const auto& o = status["cameras"][0]["output"];
  f.pictures = o.value("pictures", 0.0);
  f.copies = o.value("copies", 0.0);
  f.convertNs = o.value("convertNs", 0.0);
  f.keptNs = o.value("keptToQueuedNs", 0.0);
  f.arrivedNs = o.value("arrivedToQueuedNs", 0.0);
  return f;
}

// Hands frames to camera 0 as the engine does: named by slot in a shared
// area when the service takes one, else in the Write call.
class FrameWriter {
 public:
  static constexpr uint32_t kSlots = 4;
  static constexpr uint32_t kSlotBytes = (kFrameBytes + 64 + 4095) / 4096 * 4096;

  FrameWriter(zelvo::platform::DeviceConnection& camera, bool shared) : camera_(camera) {
    if (!shared) return;
    memory_ = zelvo::platform::CreateSharedMemory(kSlots * kSlotBytes);
    std::vector<uint8_t> in = Words({100, 0, kSlots, kSlotBytes});
    uint32_t got = 0;
    if (memory_ && !camera.ControlSharing(*memory_, 0x22200C, in.data(), 16, nullptr, 0, &got)) {
      memory_.reset();
    }
  }
  bool Shared() const { return memory_ != nullptr; }

  // The slot's copy stands for the engine's conversion, which fills the
  // slot in place; the service's figures start at the call.
  void Write(const std::vector<uint8_t>& frame) {
    if (!memory_) {
      Call(camera_, kWrite, frame, 28);
      return;
    }
    uint32_t k = 0;
    while (k < kSlots && (held_ & (1u << k)) != 0) ++k;
    if (k == kSlots) {
      Call(camera_, kWrite, frame, 28);
      return;
    }
    std::memcpy(memory_->Data() + static_cast<size_t>(k) * kSlotBytes, frame.data(), frame.size());
    Answer a = Call(camera_, 0x222020, Words({k, static_cast<uint32_t>(frame.size())}), 32);
    held_ = a.output.size() == 32 ? WordAt(a.output, 7) : held_ | 1u << k;
  }

 private:
  zelvo::platform::DeviceConnection& camera_;
  std::unique_ptr<zelvo::platform::SharedMemory> memory_;
  uint32_t held_ = 0;  // the slots the service still reads, as its last reply said
};

bool RunCase(const std::string& format, const Baseline& base, bool shared) {
  DeviceService service({"--output", "pipewire"});
  if (!service.Ready()) {
    fprintf(stderr, "device service: %s\n", service.Failure().c_str());
    return false;
  }
  PipeWireStack stack(service.Environment().RuntimeDir());
  if (!stack.Ready()) {
    fprintf(stderr, "PipeWire: %s\n", stack.Failure().c_str());
    return false;
  }
  // The camera's node is published once an engine (this writer) is attached.
  auto camera = OpenByName(CameraName(0));
  if (!camera || !Call(*camera, kAttach, Words({100, 0})).ok) return false;
  if (!stack.WaitForNode("zelvo-webcam")) {
    fprintf(stderr, "PipeWire: the camera node did not appear\n");
    return false;
  }
  pid_t reader = StartReader(format);
  // The reader's format becomes the camera's.
  bool wanted = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    Answer q = Call(*camera, kQuery, Words({100, 0}), 32);
    if (q.output.size() == 32 && WordAt(q.output, 1) == kWidth && WordAt(q.output, 2) == kHeight &&
        WordAt(q.output, 4) != 0) {
      wanted = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FrameWriter writer(*camera, shared);
  bool ok = wanted && writer.Shared() == shared;
  Figures before, after;
  if (ok) {
    std::vector<uint8_t> frame(kFrameBytes);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(16 + i % 200);
    // A second of frames first, so the reader is streaming.
    auto next = Clock::now();
    for (int i = 0; i < 30; ++i) {
      writer.Write(frame);
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
    before = Read(service);
    for (int i = 0; i < kPictures; ++i) {
      frame[static_cast<size_t>(i)] ^= 0xff;
      writer.Write(frame);
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = Read(service);
  }
  kill(reader, SIGINT);
  int status = 0;
  waitpid(reader, &status, 0);
  double n = after.pictures - before.pictures;
  if (!ok || n <= 0) {
    fprintf(stderr, "%s: no pictures reached the reader\n", format.c_str());
    return false;
  }
  double convert = (after.convertNs - before.convertNs) / n;
  double kept = (after.keptNs - before.keptNs) / n;
  double arrived = (after.arrivedNs - before.arrivedNs) / n;
  printf(
      "%-8s %-14s %6.0f pictures (%3.0f%% plain copies)  convert %7.3f ms = %5.2f x memcpy, %5.2f "
      "x "
      "sws_scale;  kept->queued %7.3f ms;  write->queued %7.3f ms = %5.2f x memcpy\n",
      shared ? "by slot" : "in call", ("YUY2 to " + format).c_str(), n,
      100.0 * (after.copies - before.copies) / n, convert / 1e6, convert / base.memcpyNs,
      convert / base.swsNs, kept / 1e6, arrived / 1e6, arrived / base.memcpyNs);
  return true;
}

}  // namespace

int main() {
  std::string missing;
  if (!PipeWireStack::Installed(&missing)) {
    fprintf(stderr, "bench_pipewire_output: %s is not installed\n", missing.c_str());
    return 1;
  }
  Baseline base = MeasureBaseline();
  printf("1080p YUY2 frame, %zu bytes: memcpy %.3f ms, sws_scale to I420 %.3f ms\n", kFrameBytes,
         base.memcpyNs / 1e6, base.swsNs / 1e6);
  bool ok = true;
  for (bool shared : {false, true}) {
    ok = RunCase("YUY2", base, shared) && ok;
    ok = RunCase("I420", base, shared) && ok;
  }
  return ok ? 0 : 1;
}
