// What one picture of the phone's own stream costs the engine, against what
// libavcodec and libswscale alone need for it, and how long a picture takes
// from its VideoPacket to the camera driver's write.
//
// BM_PictureCost: per picture, from SubmitVideo (the engine's OnVideo) to
// its frame slot being ready, on the phone's 1080p30 and 2160p30 streams,
// next to decoding the same packet with a decoder set up like the engine's
// plus one sws_scale into the camera's RGB24, picture by picture in turn in
// the same run. `ratio` is the engine's mean time over the bare one. Both
// hand every picture to a camera of the device service afterwards, outside
// the timed span (the engine through its frame pump, the bare side through
// a camera output of its own): a 6 or 25 MB copy into another process
// leaves the caches cold for the next picture, and both sides meet that.
//
// BM_PacketToCamera: packets handed on at the stream's own pace, 30 a
// second (or in pairs), as a receive thread would; the time from each
// packet's hand-over to the return of the frame pump's WriteFrame that
// carried its picture, median and 99th percentile, with the stages of that
// road, next to the bare decode-plus-convert time.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "link/WireFormat.h"
#include "media/PictureSlots.h"
#include "media/VideoDecoder.h"
#include "output/FrameProducer.h"
#include "output/VirtualCameraOutput.h"
#include "platform/CaptureDevices.h"
#include "platform/Clock.h"
#include "platform/SharedMemory.h"
#include "support/DeviceService.h"
#include "support/PhoneStream.h"

namespace {

using zelvo::platform::MonotonicSeconds;
using Packets = std::vector<std::vector<uint8_t>>;

constexpr float kFps = 30.0f;
constexpr int kStreamFrames = 90;  // three seconds: key frames at 0 and 60

// The phone's stream at this size, encoded once per process.
const Packets& PhoneStream(int width, int height) {
  static std::map<int, Packets> streams;
  Packets& s = streams[width];
  if (s.empty()) s = zelvo::test::EncodePhoneStream(width, height, kFps, kStreamFrames);
  return s;
}

std::string Format(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height) + ":rgb24:30";
}

// libavcodec and libswscale alone: a decoder set up as the engine's (slice
// threads, as many as FFmpeg picks) and one conversion per picture to BGR24
// with the engine's flags. Seconds per picture, measured one at a time.
class BareDecoder {
 public:
  BareDecoder(int width, int height, AVPixelFormat to = AV_PIX_FMT_BGR24)
      : out_(zelvo::output::kFrameSlotBytes), to_(to) {
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    codec_ = avcodec_alloc_context3(h264);
    codec_->thread_count = 0;
    codec_->thread_type = FF_THREAD_SLICE;
    av_opt_set_int(codec_, "refcounted_frames", 1, 0);
    ok_ = avcodec_open2(codec_, h264, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    width_ = width;
    height_ = height;
  }
  ~BareDecoder() {
    sws_freeContext(scaler_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
  }
  bool Ok() const { return ok_; }
  const uint8_t* Converted() const { return out_.data(); }

  // Seconds for one packet: send, take its picture, convert it. Negative
  // when no picture came out.
  double Picture(const std::vector<uint8_t>& bytes) {
    // The engine copies into a padded buffer too; that copy is not timed here.
    buffer_.assign(bytes.begin(), bytes.end());
    buffer_.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const double start = MonotonicSeconds();
    packet_->data = buffer_.data();
    packet_->size = static_cast<int>(bytes.size());
    avcodec_send_packet(codec_, packet_);
    if (avcodec_receive_frame(codec_, frame_) != 0) return -1.0;
    scaler_ =
        sws_getCachedContext(scaler_, frame_->width, frame_->height, AV_PIX_FMT_YUV420P, width_,
                             height_, to_, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {out_.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {(to_ == AV_PIX_FMT_BGR24 ? 3 : 2) * width_, 0, 0, 0};
    sws_scale(scaler_, frame_->data, frame_->linesize, 0, frame_->height, dst, dstStride);
    return MonotonicSeconds() - start;
  }

 private:
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* scaler_ = nullptr;
  std::vector<uint8_t> buffer_, out_;
  AVPixelFormat to_;
  int width_ = 0, height_ = 0;
  bool ok_ = false;
};

// An engine that tells when its frame producer has finished with a packet,
// and whether that packet's picture landed in a frame slot.
class TimedEngine : public zelvo::engine::Engine {
 public:
  using Engine::Engine;

  // Decoder thread.
  void OnPictureDecoded() override {
    Engine::OnPictureDecoded();
    const double at = MonotonicSeconds();
    bool converted = false;
    zelvo::output::VirtualCameraOutput* out = Output();
    if (out->frameMutex->Lock(1000)) {
      // Only the producer sets a slot's stamp, when it converts into it;
      // every packet has a stamp of its own. The pump may have written and
      // freed the slot already.
      for (const auto* slot : {&out->slotA, &out->slotB}) {
        converted = converted || slot->stamp == expected_.load();
      }
      out->frameMutex->Unlock();
    }
    std::lock_guard<std::mutex> lock(lock_);
    doneAt_ = at;
    converted_ = converted;
    ++done_;
    changed_.notify_all();
  }

  // Bench thread: hands one packet over as the receive thread does and
  // waits until the producer is through with it. Seconds, negative when its
  // picture reached no frame slot.
  double Picture(const std::vector<uint8_t>& bytes, float stamp) {
    WaitForFreeSlots();
    expected_.store(stamp);
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(lock_);
      before = done_;
    }
    const double start = MonotonicSeconds();
    OnVideo(bytes.data(), static_cast<int32_t>(bytes.size()), stamp);
    std::unique_lock<std::mutex> lock(lock_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ > before; })) {
      return -1.0;
    }
    return converted_ ? doneAt_ - start : -1.0;
  }

  // Bench thread: until the pump has written every ready slot, so the next
  // picture finds a free one and no measurement overlaps a write.
  void WaitForFreeSlots() {
    zelvo::output::VirtualCameraOutput* out = Output();
    for (int i = 0; i < 2000; ++i) {
      bool free = false;
      if (out->frameMutex->Lock(1000)) {
        free = out->slotA.state == 0 && out->slotB.state == 0;
        out->frameMutex->Unlock();
      }
      if (free) return;
      zelvo::platform::SleepMs(1);
    }
  }

  std::atomic<float> expected_{0.0f};  // seq_cst: set before the packet, read by the decoder
  std::mutex lock_;
  std::condition_variable changed_;  // with lock_
  double doneAt_ = 0.0;              // guarded by lock_
  bool converted_ = false;           // guarded by lock_
  uint64_t done_ = 0;                // guarded by lock_
};

double Mean(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_PictureCost(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const Packets& stream = PhoneStream(width, height);
  if (stream.size() != kStreamFrames) {
    state.SkipWithError("libx264 did not encode the phone's stream");
    return;
  }
  zelvo::test::DeviceService service({"--format", Format(width, height)});
  if (!service.Ready()) {
    state.SkipWithError("device service did not start");
    return;
  }
  // Camera 1: the discovery of engine 0 stays out of the measurement.
  TimedEngine engine(1, nullptr);
  if (!engine.Open()) {
    state.SkipWithError("the engine did not open");
    return;
  }
  // As while a phone streams: the pump writes the phone's pictures.
  engine.Output()->streaming.store(true, std::memory_order_release);
  BareDecoder bare(width, height);
  if (!bare.Ok()) {
    state.SkipWithError("no H.264 decoder");
    return;
  }
  // The bare side's own camera, written from this thread.
  zelvo::output::VirtualCameraOutput bareCamera(2, nullptr, zelvo::platform::SystemCaptureDevices(),
                                                false);
  if (!bareCamera.Open()) {
    state.SkipWithError("the bare side's camera did not open");
    return;
  }
  const int32_t frameBytes = 3 * width * height;
  std::vector<double> engineTimes, bareTimes;
  float stamp = 1.0f;
  for (auto _ : state) {
    std::vector<double> pass;
    for (const auto& packet : stream) {
      double t = engine.Picture(packet, stamp);
      stamp += 1.0f;
      if (t < 0) {
        state.SkipWithError("a picture did not reach a frame slot");
        engine.Stop();
        return;
      }
      pass.push_back(t);
      engine.WaitForFreeSlots();
      double b = bare.Picture(packet);
      bareCamera.WriteFrame(bare.Converted(), frameBytes);
      if (b >= 0) bareTimes.push_back(b);
    }
    state.SetIterationTime(Mean(pass));
    engineTimes.insert(engineTimes.end(), pass.begin(), pass.end());
  }
  engine.Stop();
  const double engineMean = Mean(engineTimes), bareMean = Mean(bareTimes);
  state.counters["engine_ms"] = engineMean * 1e3;
  state.counters["bare_ms"] = bareMean * 1e3;
  state.counters["engine_median_ms"] = Percentile(engineTimes, 0.5) * 1e3;
  state.counters["bare_median_ms"] = Percentile(bareTimes, 0.5) * 1e3;
  state.counters["ratio"] = bareMean > 0 ? engineMean / bareMean : 0.0;
  bareCamera.Close();
}
BENCHMARK(BM_PictureCost)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The camera device with a clock on its frame writes; everything else goes
// to the device service unchanged.
class TimedCamera : public zelvo::platform::DeviceConnection {
 public:
  // Which picture a write carries, asked on the pump's thread as the write
  // begins, while the frame slot still names it: the pixels of a write in
  // the call, or the index of a shared slot (pixels null).
  using Which = std::function<float(const void* pixels, int32_t sharedSlot)>;
  // That picture's stamp, when its write call began and when it returned.
  using Written = std::function<void(float stamp, double began, double returned)>;
  TimedCamera(std::unique_ptr<zelvo::platform::DeviceConnection> real, Which which, Written written)
      : real_(std::move(real)), which_(std::move(which)), written_(std::move(written)) {}
  // Frame pump thread (and Open's).
  using zelvo::platform::DeviceConnection::Control;
  bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
               uint32_t outCapacity, uint32_t* returned, double deadline) override {
    const double began = MonotonicSeconds();
    float stamp = 0.0f;
    bool timed = false;
    if (code >= zelvo::output::kWrite && code < zelvo::output::kWrite + 16 && inputSize > 64) {
      stamp = which_(input, -1);
      timed = true;
    } else if (code >= zelvo::output::kWriteSlot && code < zelvo::output::kWriteSlot + 16 &&
               inputSize >= 8) {
      // A write that names a shared slot: the picture is in the shared memory.
      stamp = which_(nullptr,
                     static_cast<int32_t>(zelvo::link::GetU32(static_cast<const uint8_t*>(input))));
      timed = true;
    }
    bool ok = real_->Control(code, input, inputSize, output, outCapacity, returned, deadline);
    if (ok && timed) written_(stamp, began, MonotonicSeconds());
    return ok;
  }
  bool ControlSharing(const zelvo::platform::SharedMemory& memory, uint32_t code, const void* input,
                      uint32_t inputSize, void* output, uint32_t outCapacity,
                      uint32_t* returned) override {
    return real_->ControlSharing(memory, code, input, inputSize, output, outCapacity, returned);
  }
  bool Broken() override { return real_->Broken(); }

 private:
  std::unique_ptr<zelvo::platform::DeviceConnection> real_;
  Which which_;
  Written written_;
};

class TimedDevices : public zelvo::platform::CaptureDevices {
 public:
  TimedDevices(TimedCamera::Which which, TimedCamera::Written written)
      : which_(std::move(which)), written_(std::move(written)) {}
  std::vector<zelvo::platform::CaptureDeviceInfo> List() override {
    return zelvo::platform::SystemCaptureDevices().List();
  }
  std::unique_ptr<zelvo::platform::DeviceConnection> OpenDevice(const std::string& path) override {
    auto real = zelvo::platform::SystemCaptureDevices().OpenDevice(path);
    if (!real) return nullptr;
    for (const auto& d : List()) {
      if (d.devicePath == path && d.friendlyName == zelvo::output::CameraDeviceName(0)) {
        return std::make_unique<TimedCamera>(std::move(real), which_, written_);
      }
    }
    return real;
  }

 private:
  TimedCamera::Which which_;
  TimedCamera::Written written_;
};

// Where one picture's time went, seconds since its packet was handed over.
struct Road {
  double handedOver = 0;  // SubmitVideo called
  double decoded = 0;     // the frame sink called: decoded, or no picture
  double converted = 0;   // the producer through with it: in a frame slot
  double writeBegan = 0;  // the pump's WriteFrame began
  double written = 0;     // and returned
};

// The engine's path from packet to camera, built from its own parts: the
// decoder hands each picture to the frame producer as the engine does, and
// the pump writes the frame slots to the device service.
class Pipeline : public zelvo::media::FrameSink {
 public:
  using Produced = std::function<void(float stamp, double decoded, double converted)>;
  Pipeline(TimedCamera::Which which, TimedCamera::Written written, Produced produced)
      : devices_(std::move(which), std::move(written)),
        output_(0, nullptr, devices_, true),
        produced_(std::move(produced)) {}
  ~Pipeline() override {
    decoder_.reset();  // joins the decoder thread: no more pictures
    producer_.reset();
    output_.Close();
  }
  bool Open() {
    for (auto& slot : slots_.slot) slot.picture.reset(av_frame_alloc());
    if (!output_.Open()) return false;
    output_.streaming.store(true, std::memory_order_release);
    producer_ = std::make_unique<zelvo::output::FrameProducer>(output_, slots_);
    decoder_ = std::make_unique<zelvo::media::VideoDecoder>(slots_, *this);
    return true;
  }
  // Decoder thread.
  void OnPictureDecoded() override {
    const double decoded = MonotonicSeconds();
    zelvo::output::FrameProducer::Taken t = producer_->Produce(false);
    if (!t.taken) return;
    produced_(t.stamp, decoded, MonotonicSeconds());
  }
  // Receive thread's part.
  void Submit(const std::vector<uint8_t>& bytes, float stamp) {
    decoder_->SubmitVideo(bytes.data(), static_cast<int32_t>(bytes.size()), stamp);
  }
  zelvo::output::VirtualCameraOutput& Output() { return output_; }

 private:
  TimedDevices devices_;
  zelvo::output::VirtualCameraOutput output_;
  zelvo::media::PictureSlots slots_;
  Produced produced_;
  std::unique_ptr<zelvo::output::FrameProducer> producer_;
  std::unique_ptr<zelvo::media::VideoDecoder> decoder_;
};

// BM_PacketToCamera/CODE/BURST: the phone's 1080p30 stream to a camera in
// RGB24 (code 0) or YUY2 (code 1). Burst 1: a packet every 1/30 s; burst
// 2: two packets back to back every 2/30 s, as a link that stalls for a
// moment hands them on, so the second picture is ready while the first is
// being written. Counters in ms: median and p99 from hand-over to the
// return of its WriteFrame, the medians of each stage of that road
// (decoder's wake-up and decode; conversion into the frame slot; the
// pump's wake-up; the write call), and bare decode + convert to the same
// format for the same packets. The pump's wake-up is counted from the
// producer's return, and as 0 when the write began before it.
void BM_PacketToCamera(benchmark::State& state) {
  const int width = 1920, height = 1080;
  const bool yuy2 = state.range(0) == 1;
  const int burst = static_cast<int>(state.range(1));
  const Packets& stream = PhoneStream(width, height);
  if (stream.size() != kStreamFrames) {
    state.SkipWithError("libx264 did not encode the phone's stream");
    return;
  }
  const std::string format =
      std::to_string(width) + "x" + std::to_string(height) + (yuy2 ? ":yuy2:30" : ":rgb24:30");
  zelvo::test::DeviceService service({"--format", format});
  if (!service.Ready()) {
    state.SkipWithError("device service did not start");
    return;
  }
  std::mutex lock;
  std::map<float, Road> roads;   // guarded by `lock`, by stamp
  Pipeline* pipeline = nullptr;  // set before the first write
  // On the pump's thread inside the write: the frame slot being written
  // still holds its picture's stamp.
  auto which = [&](const void* pixels, int32_t sharedSlot) {
    zelvo::output::VirtualCameraOutput& out = pipeline->Output();
    // The slot under way is ready; a shared one has handed its area to
    // the write (the other ready slot, if any, still holds its own).
    (void)sharedSlot;
    for (const zelvo::output::FrameSlot* slot : {&out.slotA, &out.slotB}) {
      if (slot->state != 1) continue;
      if (pixels != nullptr && pixels == slot->pixels.get()) return slot->stamp;
      if (pixels == nullptr && !slot->area && slot->shared < 0) return slot->stamp;
    }
    return 0.0f;
  };
  auto written = [&](float stamp, double began, double returned) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = roads.find(stamp);
    if (it == roads.end()) return;
    it->second.writeBegan = began;
    it->second.written = returned;
  };
  auto produced = [&](float stamp, double decoded, double converted) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = roads.find(stamp);
    if (it == roads.end()) return;
    it->second.decoded = decoded;
    it->second.converted = converted;
  };
  Pipeline p(which, written, produced);
  pipeline = &p;
  if (!p.Open()) {
    state.SkipWithError("the camera output did not open");
    return;
  }
  float stamp = 1.0f;
  for (auto _ : state) {
    const double start = MonotonicSeconds();
    int sent = 0;
    for (int repeat = 0; repeat < 4; ++repeat) {
      for (const auto& packet : stream) {
        // At the stream's own pace, as the phone sends, `burst` at a time.
        const double due = start + (sent / burst * burst) / kFps;
        while (MonotonicSeconds() < due) zelvo::platform::SleepMs(1);
        {
          std::lock_guard<std::mutex> guard(lock);
          roads[stamp].handedOver = MonotonicSeconds();
        }
        p.Submit(packet, stamp);
        stamp += 1.0f;
        ++sent;
      }
    }
    zelvo::platform::SleepMs(500);  // the last pictures reach the camera
    state.SetIterationTime(MonotonicSeconds() - start);
  }
  // The bare side converts into the same format as the camera's.
  BareDecoder bare(width, height, yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24);
  std::vector<double> bareTimes;
  for (const auto& packet : stream) {
    double t = bare.Picture(packet);
    if (t >= 0) bareTimes.push_back(t);
  }
  std::lock_guard<std::mutex> guard(lock);
  std::vector<double> total, decode, convert, wake, write;
  for (const auto& [s, r] : roads) {
    if (r.written == 0 || r.converted == 0) continue;
    total.push_back(r.written - r.handedOver);
    decode.push_back(r.decoded - r.handedOver);
    convert.push_back(r.converted - r.decoded);
    // The pump may begin writing before the producer has returned.
    wake.push_back(std::max(0.0, r.writeBegan - r.converted));
    write.push_back(r.written - r.writeBegan);
  }
  state.counters["pictures_sent"] = static_cast<double>(roads.size());
  state.counters["pictures_written"] = static_cast<double>(total.size());
  state.counters["median_ms"] = Percentile(total, 0.5) * 1e3;
  state.counters["p99_ms"] = Percentile(total, 0.99) * 1e3;
  state.counters["decode_ms"] = Percentile(decode, 0.5) * 1e3;
  state.counters["convert_ms"] = Percentile(convert, 0.5) * 1e3;
  state.counters["pump_wake_ms"] = Percentile(wake, 0.5) * 1e3;
  state.counters["pump_wake_p99_ms"] = Percentile(wake, 0.99) * 1e3;
  state.counters["write_ms"] = Percentile(write, 0.5) * 1e3;
  state.counters["write_p99_ms"] = Percentile(write, 0.99) * 1e3;
  state.counters["bare_decode_convert_ms"] = Mean(bareTimes) * 1e3;
}
BENCHMARK(BM_PacketToCamera)
    ->ArgNames({"yuy2", "burst"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
