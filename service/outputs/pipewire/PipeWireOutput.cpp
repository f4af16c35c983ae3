#include "outputs/pipewire/PipeWireOutput.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

#include "PictureWriter.h"

namespace zelvo::devices {
namespace {

// Why pw_context_connect failed, in words: libpipewire reports a missing
// socket as EHOSTDOWN ("Host is down").
std::string UnreachableText(int error) {
  if (error == EHOSTDOWN || error == ENOENT || error == ECONNREFUSED) {
    return "PipeWire is not running for this user";
  }
  return std::string("PipeWire does not answer (") + strerror(error) + ")";
}

constexpr uint32_t kSampleRate = 48000;
constexpr uint32_t kBytesPerSample = 2;  // 16-bit mono
// About 10 ms: what the node asks the graph for. PipeWire rounds the
// graph's quantum down to a power of two, so a graph with no reader asking
// for less runs at 256 samples (5.3 ms); `status` reports what it used.
constexpr const char* kNodeLatency = "480/48000";
constexpr uint64_t BytesOfMs(uint64_t ms) {
  return kBytesPerSample * kSampleRate * ms / 1000;
}
// The sound in hand swings by what the engine writes at once (a 20 ms
// packet) plus the packets' jitter. A reader starts with the low target
// below plus this much in hand, and after an underrun waits until that much
// is in hand again, so that it starts where steering would keep it.
constexpr uint64_t kSwingBytes = BytesOfMs(20);
// Then it is steered by the lowest it held over each window: kept near the
// first figure, so a late packet still finds sound in hand, and with it the
// average latency, which is that low point plus half the swing. Each
// underrun (a writer that stalled for longer) raises the figure by the
// second, up to the third, for as long as the reader reads.
constexpr uint64_t kLowTargetBytes = BytesOfMs(15);
constexpr uint64_t kLowRaiseBytes = BytesOfMs(6);
constexpr uint64_t kMaxLowTargetBytes = BytesOfMs(28);
constexpr uint64_t kLowBandBytes = BytesOfMs(6);        // within this the low point is left alone
constexpr uint64_t kLowFarBytes = BytesOfMs(20);        // beyond this it is steered faster
constexpr uint32_t kLowWindowFrames = kSampleRate / 4;  // 250 ms: several write periods
// One sample in this many is dropped or repeated while steering (0.2 %, far
// more than two clocks ever differ, and no pitch change anyone hears), one
// in the second figure while far off (0.4 %). Single samples, spread evenly,
// never a block of silence.
constexpr uint32_t kSteerEvery = 512;
constexpr uint32_t kFastSteerEvery = 256;
// Past this a reader is moved back to the start's backlog at once: older
// sound is of no use to a program listening now.
constexpr uint64_t kMaxBacklogBytes = kBytesPerSample * kSampleRate / 10;  // 100 ms
constexpr uint32_t kMaxQuantum = 8192;  // frames a process call fills at most
constexpr uint32_t kDefaultQuantum = 256;
// The microphone drives its own graph from a timer on CLOCK_MONOTONIC, the
// clock the phone's sound is paced against; a timer that fell this far
// behind (a suspended machine) starts afresh instead of catching up, and
// one that fell less far starts each cycle at least this part of a quantum
// after the one before.
constexpr int64_t kMaxTickLagNs = 100 * 1000000LL;
constexpr int64_t kMinTickGapParts = 4;
constexpr int64_t kRetryNs = 500 * 1000000LL;
// A frame that found no free buffer (a reader just starting, or one that
// still holds them all) is offered again this much later: a still camera
// writes no new frame that would carry it.
constexpr long kResendNs = 40 * 1000000L;
// A reader that has just started may miss the first buffer it is sent
// while its own pipeline starts; the latest frame goes to it again this
// many times, kRepeatNs apart.
constexpr int kStartRepeats = 4;
constexpr long kRepeatNs = 250 * 1000000L;

// Room for the EnumFormat params of the most modes a camera offers.
constexpr size_t kFormatPodBytes = 64 * 1024;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

const char* StateName(pw_stream_state state) {
  return pw_stream_state_as_string(state);
}

// module-rt (which client-rt.conf loads) asks rtkit through libdbus, whose
// global locks stay allocated until the library is unloaded. libpipewire
// unloads the module, and libdbus with it, when the module finds no way to
// real-time or the context goes; a leak checker then finds those locks
// unreachable. Loaded here for the life of the process, libdbus keeps them
// reachable; where it is not installed, nothing changes.
void KeepDbusLoaded() {
  static void* const handle = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NODELETE);
  (void)handle;
}

// pw_init and pw_deinit count their calls; each object keeps one.
struct Library {
  Library() { pw_init(nullptr, nullptr); }
  ~Library() { pw_deinit(); }
};

}  // namespace

struct PipeWireOutput::CoreHook {
  spa_hook listener{};
};

// One camera's node. Every field but the constant ones is guarded by the
// loop's lock (the loop's thread holds it while it runs callbacks).
struct PipeWireOutput::CameraNode {
  PipeWireOutput* owner = nullptr;
  int index = 0;
  CameraDevice* device = nullptr;
  spa_source* retry = nullptr;      // timer: the latest frame is still to be sent
  spa_source* linger = nullptr;     // timer: the engine went; the node goes when it fires
  bool lingering = false;           // that timer is armed
  std::vector<CameraMode> offered;  // what the node's EnumFormat params offer
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  bool haveFormat = false;
  PictureLayout layout;
  double fps = 30.0;
  uint64_t sentSequence = 0;  // the frame last queued
  int repeats = 0;            // times the latest frame is still to be sent again
  bool retryArmed = false;    // the retry timer is set
  PictureWriter writer;

  // The node's buffers, made in add_buffer: memory of the node's own that
  // pictures are written into, or (in place) the engine's frame slots
  // themselves, read by the reader where the engine wrote them.
  struct Buffer {
    pw_buffer* buffer = nullptr;
    int fd = -1;                // owned: the memory's descriptor
    uint8_t* mapped = nullptr;  // own memory, mapped for writing; null in place
    size_t mappedBytes = 0;
    int slot = -1;      // in place: the slot of `area` it shows
    PictureId picture;  // own memory: the picture it holds
    // In place: the frame it shows while the reader has it (keeps its slot
    // held, so the engine does not write it under the reader).
    std::shared_ptr<const CameraFrame> showing;
  };
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<Buffer*> spare;  // dequeued and ours to fill, the last one back at the end
  // The area whose slots the buffers are, null for memory of the node's own.
  // Chosen when a format is set (from the camera's latest frame) and kept
  // for that format's buffers; a frame from elsewhere asks for new ones.
  std::shared_ptr<FrameArea> area;
  bool inPlaceRefused = false;  // the reader cannot take the slots: copies only
  bool renegotiating = false;   // new buffers are asked for
  int misfits = 0;              // frames in a row the slot buffers could not show
  uint32_t added = 0;           // buffers added for the current format

  // For status and the cost benchmark.
  uint64_t pictures = 0, copies = 0, noBuffer = 0, failed = 0;
  uint64_t inPlace = 0;  // of the pictures, those read in the engine's slot
  uint64_t again = 0;    // those a buffer held already: no copy, no conversion
  int64_t convertNs = 0, keptToQueuedNs = 0, arrivedToQueuedNs = 0;
};

// One microphone's node. Its sound is made on the PipeWire data thread,
// inside the graph's cycle (a cycle late would be a cycle of silence): the
// fields under "data thread" are that thread's alone, the atomics are shared
// with `status`, and the rest is guarded like CameraNode.
struct PipeWireOutput::MicrophoneNode {
  PipeWireOutput* owner = nullptr;
  int index = 0;
  MicrophoneDevice* device = nullptr;
  pw_loop* dataLoop = nullptr;   // the context's data loop; constant once started
  spa_source* linger = nullptr;  // timer: the engine went; the node goes when it fires
  bool lingering = false;        // that timer is armed
  pw_stream* stream = nullptr;   // also read by the data thread while `streaming`
  spa_hook listener{};
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  // Set when nobody reads any more: the next reader starts afresh.
  std::atomic<bool> restart{true};
  // Whether the stream streams, for the data thread's timer.
  std::atomic<bool> streaming{false};

  // Data thread.
  spa_source* tick = nullptr;       // timer on the data loop: the next graph cycle this node drives
  int64_t nextTickNs = 0;           // CLOCK_MONOTONIC time of the next cycle; 0: none planned
  bool priming = false;             // after an underrun: waiting for the start's backlog
  uint64_t position = 0;            // the stream position of the next byte to send
  uint64_t windowLow = UINT64_MAX;  // the least in hand after a cycle, this window
  uint32_t windowFrames = 0;        // frames sent in this window
  int64_t low = -1;                 // the last whole window's low point; -1: none yet
  uint64_t lowTarget = kLowTargetBytes;  // what the low point is steered to
  double backlogAverage = 0;             // bytes in hand at process calls, averaged
  std::vector<int16_t> scratch =
      std::vector<int16_t>(kMaxQuantum + kMaxQuantum / kFastSteerEvery + 2);
  uint32_t steerCredit = 0;  // frames sent since the last sample steered

  // Written by the data thread, read by any.
  std::atomic<uint32_t> frames{0};  // what the last cycle moved
  std::atomic<int64_t> backlogUs{0}, lowUs{0}, lowTargetUs{0};
  std::atomic<uint64_t> cycles{0}, dropped{0}, silence{0}, underruns{0};
  std::atomic<uint64_t> steerDropped{0},
      steerRepeated{0};                   // single samples, to follow the phone's clock
  std::atomic<uint64_t> noBuffer{0};      // cycles that found no free buffer
  std::atomic<uint64_t> lateCycles{0};    // started more than a quantum after their slot
  std::atomic<int64_t> tickLateMaxUs{0};  // the latest the timer woke after its slot
};

namespace {

// The frame slots are offered to a reader as they are when its format is
// the one the engine writes (YUY2, packed) and the camera's frames come in
// shared slots: two buffers a slot, so that a picture named again can go
// out while the reader still has the buffer that showed it last. Otherwise
// the node's own memory, as few buffers as the reader lets it have.
constexpr int32_t kOwnBuffers = 3;
constexpr int32_t kMaxBuffers = 64;  // what libpipewire handles on a port

int32_t InPlaceBuffers(const FrameArea& area) {
  return static_cast<int32_t>(std::min<uint32_t>(2 * area.slots, kMaxBuffers));
}

void AddBuffersParams(spa_pod_builder* b, const PictureLayout& layout, const FrameArea* area,
                      const spa_pod** params, uint32_t* count) {
  // Readers name how many they want (GStreamer's at least 8); the memory of
  // buffers the node never needs to fill stays untouched.
  const int32_t most = area != nullptr ? InPlaceBuffers(*area) : 16;
  // Fewer buffers than slots cannot show every slot: such a reader gets
  // copies (DeliverLatest asks again), but never no camera at all.
  const int32_t fewest = 2;
  const int32_t preferred = area != nullptr ? most : kOwnBuffers;
  // Memory that a descriptor carries: a reader in another process maps it
  // (libpipewire does so for readers that asked for pointers).
  params[(*count)++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(preferred, fewest, most), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int32_t>(layout.Bytes())),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int32_t>(layout.stride)),
      SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[(*count)++] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                 SPA_POD_Int(static_cast<int32_t>(sizeof(spa_meta_header)))));
}

// Whether `frame` can be read in place by a reader of `layout`: in a slot
// of `area`, written in that very layout.
bool ShowsInPlace(const CameraFrame& frame, const FrameArea* area, const PictureLayout& layout) {
  return area != nullptr && frame.area.get() == area &&
         layout.pixel == PictureLayout::Pixel::kYuy2 && frame.format.pixel == kPixelYuy2 &&
         frame.format.width == static_cast<int32_t>(layout.width) &&
         frame.format.height == static_cast<int32_t>(layout.height) &&
         layout.stride == 2 * layout.width && frame.size == layout.Bytes();
}

// What a camera node offers: the camera's modes, and the format its reader
// holds, so that a change of modes never takes a reader's format away.
std::vector<CameraMode> OfferedModes(const PipeWireOutput::CameraNode& node) {
  std::vector<CameraMode> modes = node.device->Modes();
  if (node.haveFormat) {
    CameraMode held{static_cast<int32_t>(node.layout.width),
                    static_cast<int32_t>(node.layout.height), node.fps};
    bool offered = std::any_of(modes.begin(), modes.end(), [&](const CameraMode& m) {
      return m.width == held.width && m.height == held.height && std::fabs(m.fps - held.fps) < 0.01;
    });
    if (!offered) modes.push_back(held);
  }
  return modes;
}

spa_fraction Fraction(double fps) {
  if (std::fabs(fps - std::round(fps)) < 0.001) {
    return SPA_FRACTION(static_cast<uint32_t>(std::lround(fps)), 1);
  }
  uint32_t num = static_cast<uint32_t>(std::lround(fps * 1000)), denom = 1000;
  uint32_t a = num, b = denom;
  while (b != 0) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return SPA_FRACTION(num / a, denom / a);
}

// One EnumFormat per pixel format and size, smallest size first, each with
// the rates of that size (30 first where it is one of them: what a reader
// that names no rate gets). A size range in one param leaves some readers
// (Chromium) with no camera at all.
uint32_t BuildCameraFormats(const std::vector<CameraMode>& modes, spa_pod_builder* b,
                            std::vector<const spa_pod*>* params) {
  struct Size {
    int32_t width, height;
    std::vector<double> rates;
  };
  std::vector<Size> sizes;
  for (const CameraMode& m : modes) {
    auto it = std::find_if(sizes.begin(), sizes.end(), [&](const Size& size) {
      return size.width == m.width && size.height == m.height;
    });
    if (it == sizes.end()) {
      sizes.push_back({m.width, m.height, {}});
      it = sizes.end() - 1;
    }
    if (std::none_of(it->rates.begin(), it->rates.end(),
                     [&](double r) { return std::fabs(r - m.fps) < 0.01; })) {
      it->rates.push_back(m.fps);
    }
  }
  std::stable_sort(sizes.begin(), sizes.end(), [](const Size& x, const Size& y) {
    return int64_t{x.width} * x.height < int64_t{y.width} * y.height;
  });
  for (Size& size : sizes) {
    std::sort(size.rates.begin(), size.rates.end(), [](double x, double y) {
      bool x30 = std::fabs(x - 30.0) < 0.01, y30 = std::fabs(y - 30.0) < 0.01;
      return x30 != y30 ? x30 : x > y;
    });
  }
  params->clear();
  for (spa_video_format format : {SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_I420}) {
    for (const Size& size : sizes) {
      spa_rectangle rectangle =
          SPA_RECTANGLE(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
      spa_pod_frame frame;
      spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                          SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size,
                          SPA_POD_Rectangle(&rectangle), 0);
      spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
      if (size.rates.size() == 1) {
        spa_pod_builder_fraction(b, Fraction(size.rates[0]).num, Fraction(size.rates[0]).denom);
      } else {
        spa_pod_frame choice;
        spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
        // The default, then every value.
        spa_fraction first = Fraction(size.rates[0]);
        spa_pod_builder_fraction(b, first.num, first.denom);
        for (double rate : size.rates) {
          spa_fraction f = Fraction(rate);
          spa_pod_builder_fraction(b, f.num, f.denom);
        }
        spa_pod_builder_pop(b, &choice);
      }
      auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
      if (pod == nullptr) return 0;  // out of room: nothing half-built is offered
      params->push_back(pod);
    }
  }
  return static_cast<uint32_t>(params->size());
}

// Offers the camera's modes now, if the node offers anything else.
void UpdateCameraFormats(PipeWireOutput::CameraNode* node) {
  if (node->stream == nullptr) return;
  std::vector<CameraMode> modes = OfferedModes(*node);
  if (modes == node->offered) return;
  std::vector<uint8_t> buffer(kFormatPodBytes);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<uint32_t>(buffer.size()));
  std::vector<const spa_pod*> params;
  if (BuildCameraFormats(modes, &b, &params) == 0) return;
  // Replaces the EnumFormat params only; a reader's format and buffers stay.
  if (pw_stream_update_params(node->stream, params.data(), static_cast<uint32_t>(params.size())) >=
      0) {
    node->offered = std::move(modes);
  }
}

void OnCameraParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* node = static_cast<PipeWireOutput::CameraNode*>(data);
  if (id != SPA_PARAM_Format) return;
  if (param == nullptr) {
    // The reader is gone: the camera no longer wants its format, and the
    // node need offer it no longer unless the camera's modes have it.
    node->haveFormat = false;
    node->inPlaceRefused = false;
    node->area.reset();
    // Nobody reads the slots any more: they are the engine's again.
    for (auto& b : node->buffers) b->showing.reset();
    node->device->SetOutputWant(0, std::nullopt);
    UpdateCameraFormats(node);
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  PictureLayout::Pixel pixel;
  if (info.format == SPA_VIDEO_FORMAT_YUY2) {
    pixel = PictureLayout::Pixel::kYuy2;
  } else if (info.format == SPA_VIDEO_FORMAT_I420) {
    pixel = PictureLayout::Pixel::kI420;
  } else {
    return;
  }
  node->layout = PictureLayout::Packed(pixel, info.size.width, info.size.height);
  if (!node->layout.Valid()) return;
  node->haveFormat = true;
  node->fps = info.framerate.denom != 0
                  ? static_cast<double>(info.framerate.num) / info.framerate.denom
                  : 30.0;
  if (node->fps <= 0 || node->fps > 1000) node->fps = 30.0;
  node->sentSequence = 0;
  node->renegotiating = false;
  node->misfits = 0;
  node->added = 0;
  // The slots are offered in place when the camera's frames come in them
  // and the reader takes what the engine writes; a frame from elsewhere
  // later (another engine, the service's own picture) asks for new buffers.
  node->area.reset();
  if (pixel == PictureLayout::Pixel::kYuy2 && !node->inPlaceRefused &&
      node->layout.stride == 2 * node->layout.width) {
    std::shared_ptr<const CameraFrame> latest =
        node->device->WaitForFrame(0, std::chrono::milliseconds(0));
    if (latest && latest->area && latest->area->slotBytes >= node->layout.Bytes()) {
      node->area = latest->area;
      // Read in place from now on, the slots need no pages of the service's:
      // those that copies touched leave its resident memory (the area's
      // contents stay; anything that reads them again maps them again).
      madvise(node->area->memory->Data(), node->area->memory->Size(), MADV_DONTNEED);
    }
  }

  // The engine is asked for YUY2 at the reader's size and rate: YUY2 goes
  // out as it is, I420 is one conversion from it.
  VideoFormat want;
  want.width = static_cast<int32_t>(info.size.width);
  want.height = static_cast<int32_t>(info.size.height);
  want.pixel = kPixelYuy2;
  want.fps = node->fps;
  node->device->SetOutputWant(0, want);

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[2];
  uint32_t count = 0;
  AddBuffersParams(&b, node->layout, node->area.get(), params, &count);
  pw_stream_update_params(node->stream, params, count);
}

// Asks the reader for new buffers: offering the formats again makes the
// graph set the format anew, and buffers follow it (chosen as above).
void Renegotiate(PipeWireOutput::CameraNode* node) {
  if (node->renegotiating || node->stream == nullptr) return;
  std::vector<uint8_t> buffer(kFormatPodBytes);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<uint32_t>(buffer.size()));
  std::vector<const spa_pod*> params;
  if (BuildCameraFormats(node->offered, &b, &params) == 0) return;
  if (pw_stream_update_params(node->stream, params.data(), static_cast<uint32_t>(params.size())) >=
      0) {
    node->renegotiating = true;
  }
}

void DeliverLatest(PipeWireOutput::CameraNode* node);

// Hands the camera's latest frame to the reader, if it has not had it (or,
// with `repeat`, once more while repeats are left), and keeps trying while
// it could not be sent.
void SendLatest(PipeWireOutput::CameraNode* node, bool repeat) {
  long again = 0;
  if (node->stream != nullptr && node->state == PW_STREAM_STATE_STREAMING && node->haveFormat) {
    const bool repeating = repeat && node->repeats > 0;
    if (repeating) {
      --node->repeats;
      node->sentSequence = 0;
    }
    const uint64_t before = node->sentSequence;
    DeliverLatest(node);
    // A new frame that went out stands for one of the repeats: while frames
    // flow the repeat timer would only be pushed back on every picture (a
    // system call each), and it never fires then anyway.
    if (!repeating && node->sentSequence != before && node->repeats > 0) --node->repeats;
    pw_stream_trigger_process(node->stream);
    std::shared_ptr<const CameraFrame> frame =
        node->device->WaitForFrame(0, std::chrono::milliseconds(0));
    if (frame && frame->sequence != node->sentSequence) {
      again = kResendNs;
    } else if (node->repeats > 0) {
      again = kRepeatNs;
    }
  }
  // A picture a frame time: the timer is left alone while it stays disarmed.
  if (again == 0 && !node->retryArmed) return;
  node->retryArmed = again != 0;
  timespec value{};
  value.tv_nsec = again;
  pw_loop_update_timer(pw_thread_loop_get_loop(node->owner->Loop()), node->retry, &value, nullptr,
                       false);
}

void OnCameraStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* node = static_cast<PipeWireOutput::CameraNode*>(data);
  node->state = state;
  if (state == PW_STREAM_STATE_ERROR) {
    fprintf(stderr, "zelvo-devices: PipeWire camera node %d: %s\n", node->index,
            error != nullptr ? error : "error");
  }
  // A new reader gets the latest frame at once, however long the camera
  // has been still.
  if (state == PW_STREAM_STATE_STREAMING) {
    node->sentSequence = 0;
    node->repeats = kStartRepeats;
  } else {
    node->repeats = 0;
  }
  SendLatest(node, false);
}

using CameraBuffer = PipeWireOutput::CameraNode::Buffer;

void ReleaseBuffer(CameraBuffer& b) {
  if (b.mapped != nullptr) munmap(b.mapped, b.mappedBytes);
  if (b.fd >= 0) close(b.fd);
  b.mapped = nullptr;
  b.fd = -1;
  b.showing.reset();
}

// Memory of the node's own for one buffer: an anonymous file the readers
// map, sealed so that none can shrink it under another.
bool OwnMemory(CameraBuffer& b, size_t bytes) {
  b.fd = memfd_create("zelvo-camera-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (b.fd < 0) return false;
  if (ftruncate(b.fd, static_cast<off_t>(bytes)) != 0 ||
      fcntl(b.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return false;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
  if (p == MAP_FAILED) return false;
  b.mapped = static_cast<uint8_t*>(p);
  b.mappedBytes = bytes;
  return true;
}

// A descriptor of the area that only reads: readers map the engine's slots
// but can never write into them.
int ReadOnlyDescriptor(const FrameArea& area) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", area.memory->Descriptor());
  return open(path, O_RDONLY | O_CLOEXEC);
}

void OnCameraAddBuffer(void* data, pw_buffer* buffer) {
  auto* node = static_cast<PipeWireOutput::CameraNode*>(data);
  spa_data& d = buffer->buffer->datas[0];
  auto b = std::make_unique<CameraBuffer>();
  b->buffer = buffer;
  const size_t bytes = node->layout.Bytes();
  const uint32_t index = node->added++;
  // The data types the reader and the node agreed on, as a mask.
  const bool descriptors = (d.type & (1u << SPA_DATA_MemFd)) != 0;
  if (index == 0 && node->area && !descriptors) {
    node->area.reset();  // a reader of pointers only: copies, which libpipewire maps for it
    node->inPlaceRefused = true;
  }
  d.type = SPA_DATA_MemFd;
  d.flags = SPA_DATA_FLAG_READABLE;
  d.mapoffset = 0;
  d.maxsize = static_cast<uint32_t>(bytes);
  d.data = nullptr;
  d.fd = -1;
  if (node->area) {
    const uint32_t slot = index % node->area->slots;
    b->fd = ReadOnlyDescriptor(*node->area);
    if (b->fd >= 0) {
      b->slot = static_cast<int>(slot);
      d.mapoffset = slot * node->area->slotBytes;
      d.data = const_cast<uint8_t*>(node->area->Slot(slot));
    }
  } else if (OwnMemory(*b, bytes)) {
    d.data = b->mapped;
  }
  if (d.data == nullptr) ReleaseBuffer(*b);  // a buffer that never carries a picture
  d.fd = b->fd;
  buffer->user_data = b.get();
  node->buffers.push_back(std::move(b));
}

void OnCameraRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* node = static_cast<PipeWireOutput::CameraNode*>(data);
  auto* b = static_cast<CameraBuffer*>(buffer->user_data);
  buffer->user_data = nullptr;
  std::erase(node->spare, b);
  auto it = std::find_if(node->buffers.begin(), node->buffers.end(),
                         [&](const auto& owned) { return owned.get() == b; });
  if (it == node->buffers.end()) return;
  ReleaseBuffer(**it);
  node->buffers.erase(it);
}

// Takes back every buffer the readers are done with; a slot one showed is
// the engine's again once no other frame keeps it.
void TakeBackBuffers(PipeWireOutput::CameraNode* node) {
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(node->stream)) {
    auto* b = static_cast<CameraBuffer*>(buffer->user_data);
    if (b == nullptr) continue;
    b->showing.reset();
    if (b->fd >= 0) node->spare.push_back(b);
  }
}

// A spare buffer for `frame`: in place, one that is its slot; else one that
// holds its picture already (`*holds`), else the one back last (the same few
// buffers go round, and the others' memory is never touched).
CameraBuffer* ChooseBuffer(PipeWireOutput::CameraNode* node, const CameraFrame& frame,
                           bool* holds) {
  *holds = false;
  for (auto it = node->spare.rbegin(); it != node->spare.rend(); ++it) {
    CameraBuffer* b = *it;
    if (node->area ? b->slot == static_cast<int>(frame.slot)
                   : frame.picture.Known() && b->picture == frame.picture) {
      *holds = node->area == nullptr;
      return b;
    }
  }
  if (node->area || node->spare.empty()) return nullptr;
  return node->spare.back();
}

// The slots readers may read at once: two fewer than the area has, so that
// with the camera's last frame kept as well one slot is always free for the
// engine's next frame (with none it would have to send frames in its calls).
uint32_t MaxSlotsRead(const FrameArea& area) {
  return area.slots > 3 ? area.slots - 2 : 1;
}

// The slots buffers at the readers show, with `slot` among them.
uint32_t SlotsReadAfter(const PipeWireOutput::CameraNode& node, uint32_t slot) {
  uint32_t mask = 1u << slot;
  for (const auto& b : node.buffers) {
    if (b->showing) mask |= 1u << b->showing->slot;
  }
  return static_cast<uint32_t>(__builtin_popcount(mask));
}

// Frames in a row, all from the slots' own area, that the slot buffers could
// not show (the engine writes another format, or had no slot free) before the
// node gives up on reading in place.
constexpr int kMaxMisfits = 60;

// Queues the camera's latest frame, if it has not gone yet, after taking
// back the buffers the reader gave back. The node keeps those, to choose
// among them, and has no `process` callback: SendLatest queues frames itself
// before it starts the graph's cycle. The loop's thread, or under its lock.
void DeliverLatest(PipeWireOutput::CameraNode* node) {
  if (!node->haveFormat || node->stream == nullptr) return;
  if (node->area && node->added > 0 && node->added < node->area->slots) {
    // Too few buffers to show every slot: copies, in buffers to come.
    node->inPlaceRefused = true;
    Renegotiate(node);
    return;
  }
  TakeBackBuffers(node);
  std::shared_ptr<const CameraFrame> frame =
      node->device->WaitForFrame(0, std::chrono::milliseconds(0));
  if (!frame || frame->sequence == node->sentSequence) return;
  const bool inPlace = ShowsInPlace(*frame, node->area.get(), node->layout);
  if (node->area && !inPlace) {
    // Not something the slot buffers show. Another area, or none, will
    // stay: new buffers. A frame of the same area is passing (the engine
    // changes format, or had no slot free) unless it goes on.
    node->sentSequence = frame->sequence;
    bool sameArea = frame->area == node->area;
    if (!sameArea || ++node->misfits > kMaxMisfits) {
      if (sameArea) node->inPlaceRefused = true;
      Renegotiate(node);
    }
    return;
  }
  if (!node->area && !node->inPlaceRefused && frame->area &&
      ShowsInPlace(*frame, frame->area.get(), node->layout)) {
    Renegotiate(node);  // the slots can be read in place: new buffers, copies until then
  }
  if (inPlace && SlotsReadAfter(*node, frame->slot) > MaxSlotsRead(*node->area)) {
    ++node->noBuffer;  // the reader still reads too many slots: this frame is skipped
    return;
  }
  bool holds = false;
  CameraBuffer* b = ChooseBuffer(node, *frame, &holds);
  if (b == nullptr) {
    ++node->noBuffer;  // the reader still holds them all: this frame is skipped
    return;
  }
  std::erase(node->spare, b);
  pw_buffer* buffer = b->buffer;
  spa_data& d = buffer->buffer->datas[0];
  size_t bytes = node->layout.Bytes();
  int64_t start = MonotonicNs();
  bool written = true;
  if (inPlace) {
    b->showing = frame;
    node->misfits = 0;
  } else if (!holds) {
    b->picture = PictureId{};
    written = d.data != nullptr && d.maxsize >= bytes &&
              node->writer.Write(frame->format, frame->Data(), node->layout,
                                 static_cast<uint8_t*>(d.data));
    if (written) b->picture = frame->picture;
  }
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<int32_t>(node->layout.stride);
  d.chunk->size = written ? static_cast<uint32_t>(bytes) : 0;
  d.chunk->flags = written ? 0 : SPA_CHUNK_FLAG_CORRUPTED;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->pts = frame->keptNs;
    header->flags = 0;
    header->seq = frame->sequence;
    header->dts_offset = 0;
  }
  pw_stream_queue_buffer(node->stream, buffer);
  int64_t queued = MonotonicNs();
  node->sentSequence = frame->sequence;
  if (!written) {
    ++node->failed;
    return;
  }
  ++node->pictures;
  if (inPlace) {
    ++node->inPlace;
  } else if (holds) {
    ++node->again;
  } else if (node->writer.LastWasCopy()) {
    ++node->copies;
  }
  node->convertNs += queued - start;
  node->keptToQueuedNs += queued - frame->keptNs;
  node->arrivedToQueuedNs += queued - frame->arrivedNs;
}

const pw_stream_events kCameraEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnCameraStateChanged;
  events.param_changed = OnCameraParamChanged;
  events.add_buffer = OnCameraAddBuffer;
  events.remove_buffer = OnCameraRemoveBuffer;
  // No `process`: frames are queued as they are kept (FrameKept) or by the
  // retry timer, and buffers the reader gave back are taken back then, before
  // the write's reply counts the slots still read. With RT_PROCESS libpipewire
  // would call it on the data thread, where the node's fields may not be
  // touched; without it every graph cycle would wake the loop's thread.
  return events;
}();

// Plans the microphone's next graph cycle on its timer: one quantum after
// the last, on a fixed grid of CLOCK_MONOTONIC, or at once when there was
// none planned or it fell far behind (a suspended machine). A timer that
// woke late catches up with the grid, but never starts a cycle less than a
// quarter quantum after the last one: a cycle started while the last one
// still runs gives its reader a quantum of silence. The data thread.
void PlanTick(PipeWireOutput::MicrophoneNode* node) {
  timespec value{};
  if (node->streaming.load(std::memory_order_acquire)) {
    const int64_t now = MonotonicNs();
    uint32_t frames = node->frames.load(std::memory_order_relaxed);
    if (frames == 0) frames = kDefaultQuantum;
    const int64_t period = static_cast<int64_t>(frames) * 1000000000LL / kSampleRate;
    if (node->nextTickNs == 0) {
      node->nextTickNs = now;
    } else {
      node->nextTickNs += period;
      if (node->nextTickNs < now - kMaxTickLagNs) node->nextTickNs = now;
    }
    const int64_t at = std::max(node->nextTickNs, now + period / kMinTickGapParts);
    value.tv_sec = at / 1000000000LL;
    value.tv_nsec = at % 1000000000LL;
  } else {
    node->nextTickNs = 0;
  }
  pw_loop_update_timer(node->dataLoop, node->tick, &value, nullptr, true);
}

// The microphone's timer, on the data thread: the driver's clock runs on
// the thread PipeWire makes real-time, so a busy machine does not make the
// graph's cycles late (the loop's thread is an ordinary one).
void OnMicrophoneTick(void* data, uint64_t) {
  auto* node = static_cast<PipeWireOutput::MicrophoneNode*>(data);
  if (node->nextTickNs != 0) {
    const int64_t lateNs = MonotonicNs() - node->nextTickNs;
    if (lateNs / 1000 > node->tickLateMaxUs.load(std::memory_order_relaxed)) {
      node->tickLateMaxUs.store(lateNs / 1000, std::memory_order_relaxed);
    }
    uint32_t frames = node->frames.load(std::memory_order_relaxed);
    if (lateNs > static_cast<int64_t>(frames) * 1000000000LL / kSampleRate) {
      node->lateCycles.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Where another driver runs the graph (a sound card a reader also uses),
  // the node follows it and the timer only keeps time.
  if (node->streaming.load(std::memory_order_acquire) && pw_stream_is_driving(node->stream)) {
    pw_stream_trigger_process(node->stream);
  }
  PlanTick(node);
}

int DoReplanTick(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  auto* node = static_cast<PipeWireOutput::MicrophoneNode*>(data);
  node->nextTickNs = 0;
  PlanTick(node);
  return 0;
}

// The loop's thread: starts the timer afresh, or stops it, as `streaming`
// says; once it returns the data thread's timer has seen the change.
void ReplanTick(PipeWireOutput::MicrophoneNode* node) {
  pw_loop_invoke(node->dataLoop, DoReplanTick, 0, nullptr, 0, true, node);
}

int DoRemoveTick(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  auto* node = static_cast<PipeWireOutput::MicrophoneNode*>(data);
  if (node->tick != nullptr) pw_loop_destroy_source(node->dataLoop, node->tick);
  node->tick = nullptr;
  return 0;
}
int DoAddTick(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  auto* node = static_cast<PipeWireOutput::MicrophoneNode*>(data);
  node->tick = pw_loop_add_timer(node->dataLoop, OnMicrophoneTick, node);
  return 0;
}

void OnMicrophoneStateChanged(void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
  auto* node = static_cast<PipeWireOutput::MicrophoneNode*>(data);
  node->state = state;
  if (state == PW_STREAM_STATE_ERROR) {
    fprintf(stderr, "zelvo-devices: PipeWire microphone node %d: %s\n", node->index,
            error != nullptr ? error : "error");
  }
  // While nobody records, nothing is sent: the next reader starts afresh.
  if (state != PW_STREAM_STATE_STREAMING) node->restart = true;
  node->streaming.store(state == PW_STREAM_STATE_STREAMING, std::memory_order_release);
  ReplanTick(node);
}

// Makes `frames` samples at `out` from the `got` at `in` (a few more or
// fewer): output sample i is input sample i * got / frames, which skips or
// repeats single samples spread evenly over the cycle.
void Stretch(const int16_t* in, uint32_t got, int16_t* out, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    out[i] = in[static_cast<uint64_t>(i) * got / frames];
  }
}

// How many samples this cycle's read is longer (positive) or shorter than
// `frames`, from the last window's low point.
int SteerSamples(PipeWireOutput::MicrophoneNode& node, uint32_t frames) {
  node.steerCredit = std::min(node.steerCredit + frames, kMaxQuantum);
  if (node.low < 0) return 0;
  auto low = static_cast<uint64_t>(node.low);
  uint32_t every = low > node.lowTarget + kLowFarBytes ? kFastSteerEvery : kSteerEvery;
  int direction = 0;
  if (low > node.lowTarget + kLowBandBytes) direction = 1;
  if (low + kLowBandBytes < node.lowTarget) direction = -1;
  if (direction == 0 || node.steerCredit < every) return 0;
  int samples = static_cast<int>(node.steerCredit / every);
  node.steerCredit %= every;
  return direction * samples;
}

void OnMicrophoneProcess(void* data) {
  auto* node = static_cast<PipeWireOutput::MicrophoneNode*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(node->stream);
  if (buffer == nullptr) {
    ++node->noBuffer;
    return;
  }
  spa_data& d = buffer->buffer->datas[0];
  if (d.data == nullptr || d.maxsize < kBytesPerSample) {
    pw_stream_queue_buffer(node->stream, buffer);
    return;
  }
  uint32_t frames = buffer->requested != 0 ? static_cast<uint32_t>(buffer->requested)
                                           : node->frames.load(std::memory_order_relaxed);
  if (frames == 0) frames = kDefaultQuantum;
  frames = std::min({frames, kMaxQuantum, d.maxsize / kBytesPerSample});
  auto* out = static_cast<int16_t*>(d.data);
  const uint64_t want = uint64_t{frames} * kBytesPerSample;

  uint64_t written = node->device->Written();
  const bool fresh = node->restart.exchange(false);
  if (fresh) node->lowTarget = kLowTargetBytes;
  uint64_t start = std::min(written, node->lowTarget + kSwingBytes);
  auto restart = [&] {
    node->position = std::max(node->position, written - start);
    node->backlogAverage = static_cast<double>(start);
    node->windowLow = UINT64_MAX;
    node->windowFrames = 0;
    node->low = -1;
  };
  if (fresh) {
    restart();
    node->priming = false;
  }
  uint64_t backlog = written > node->position ? written - node->position : 0;
  if (backlog > kMaxBacklogBytes) {
    node->dropped += written - start - node->position;
    restart();
    backlog = start;
  }
  node->backlogAverage += (static_cast<double>(backlog) - node->backlogAverage) / 64.0;
  if (node->priming && backlog >= node->lowTarget + kSwingBytes) {
    node->priming = false;
    node->low = -1;
  }

  uint32_t got = 0;
  if (!node->priming) {
    // The phone's clock and the graph's part slowly; the low point says
    // which way, and single samples bring it back.
    int steer = SteerSamples(*node, frames);
    auto ask = static_cast<uint32_t>(static_cast<int>(frames) + steer);
    uint64_t from = 0;
    uint32_t copied =
        node->device->ReadSound(node->position, reinterpret_cast<uint8_t*>(node->scratch.data()),
                                ask * kBytesPerSample, &from);
    if (from > node->position) node->dropped += from - node->position;
    node->position = from + copied;
    got = copied / kBytesPerSample;
    if (got == ask) {
      Stretch(node->scratch.data(), got, out, frames);
      if (steer > 0) node->steerDropped += static_cast<uint64_t>(steer);
      if (steer < 0) node->steerRepeated += static_cast<uint64_t>(-steer);
      got = frames;
    } else {
      // Nothing more has come: the rest is silence, and the next sound
      // waits until a cushion is in hand again rather than trickling out.
      got = std::min(got, frames);
      std::memcpy(out, node->scratch.data(), got * kBytesPerSample);
      ++node->underruns;
      node->priming = true;
      node->lowTarget = std::min(node->lowTarget + kLowRaiseBytes, kMaxLowTargetBytes);
    }
    uint64_t left = backlog > want ? backlog - want : 0;
    node->windowLow = std::min(node->windowLow, left);
    node->windowFrames += frames;
    if (node->windowFrames >= kLowWindowFrames) {
      node->low = static_cast<int64_t>(node->windowLow);
      node->windowLow = UINT64_MAX;
      node->windowFrames = 0;
    }
  }
  if (got < frames) {
    std::memset(out + got, 0, (frames - got) * kBytesPerSample);
    node->silence += frames - got;
  }
  d.chunk->offset = 0;
  d.chunk->stride = kBytesPerSample;
  d.chunk->size = frames * kBytesPerSample;
  node->frames.store(frames, std::memory_order_relaxed);
  node->backlogUs.store(
      static_cast<int64_t>(node->backlogAverage * 1e6 / (kBytesPerSample * kSampleRate)),
      std::memory_order_relaxed);
  node->lowTargetUs.store(
      static_cast<int64_t>(node->lowTarget * 1000000 / (kBytesPerSample * kSampleRate)),
      std::memory_order_relaxed);
  node->lowUs.store(node->low < 0 ? 0 : node->low * 1000000 / (kBytesPerSample * kSampleRate),
                    std::memory_order_relaxed);
  ++node->cycles;
  pw_stream_queue_buffer(node->stream, buffer);
}

const pw_stream_events kMicrophoneEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnMicrophoneStateChanged;
  events.process = OnMicrophoneProcess;
  return events;
}();

void OnResend(void* data, uint64_t) {
  SendLatest(static_cast<PipeWireOutput::CameraNode*>(data), true);
}

pw_stream* NewCameraStream(pw_core* core, PipeWireOutput::CameraNode* node) {
  std::string name = PipeWireOutput::NodeName(true, node->index);
  std::string description = CameraName(node->index);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
      description.c_str(), nullptr);
  pw_stream* stream = pw_stream_new(core, name.c_str(), props);
  if (stream == nullptr) return nullptr;
  node->stream = stream;
  pw_stream_add_listener(stream, &node->listener, &kCameraEvents, node);

  std::vector<uint8_t> buffer(kFormatPodBytes);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<uint32_t>(buffer.size()));
  std::vector<const spa_pod*> params;
  node->offered = OfferedModes(*node);
  uint32_t count = BuildCameraFormats(node->offered, &b, &params);
  // The node gives its buffers their memory (add_buffer): its own, or the
  // engine's frame slots.
  int res = pw_stream_connect(
      stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params.data(), count);
  if (res < 0) {
    fprintf(stderr, "zelvo-devices: cannot publish camera node %s: %s\n", name.c_str(),
            spa_strerror(res));
  }
  return stream;
}

pw_stream* NewMicrophoneStream(pw_core* core, PipeWireOutput::MicrophoneNode* node) {
  std::string name = PipeWireOutput::NodeName(false, node->index);
  std::string description = MicrophoneName(node->index);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Audio/Source", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(),
      PW_KEY_NODE_LATENCY, kNodeLatency, nullptr);
  pw_stream* stream = pw_stream_new(core, name.c_str(), props);
  if (stream == nullptr) return nullptr;
  node->stream = stream;
  pw_stream_add_listener(stream, &node->listener, &kMicrophoneEvents, node);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = kSampleRate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // The node drives its own graph from its timer: a camera node, a driver
  // too, starts a cycle only when a picture comes, and a microphone that
  // followed it would move one quantum of sound a picture.
  int res = pw_stream_connect(
      stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  if (res < 0) {
    fprintf(stderr, "zelvo-devices: cannot publish microphone node %s: %s\n", name.c_str(),
            spa_strerror(res));
  }
  return stream;
}

void DestroyCameraStream(PipeWireOutput::CameraNode* node) {
  if (node->stream == nullptr) return;
  spa_hook_remove(&node->listener);
  pw_stream_destroy(node->stream);
  node->stream = nullptr;
  node->state = PW_STREAM_STATE_UNCONNECTED;
  node->haveFormat = false;
  node->offered.clear();
  for (auto& b : node->buffers) ReleaseBuffer(*b);
  node->buffers.clear();
  node->spare.clear();
  node->area.reset();
  node->inPlaceRefused = false;
  node->device->SetOutputWant(0, std::nullopt);
}

void DestroyMicrophoneStream(PipeWireOutput::MicrophoneNode* node) {
  if (node->stream == nullptr) return;
  // The timer stops before the stream goes; the next reader starts afresh.
  node->streaming.store(false, std::memory_order_release);
  ReplanTick(node);
  spa_hook_remove(&node->listener);
  pw_stream_destroy(node->stream);
  node->stream = nullptr;
  node->state = PW_STREAM_STATE_UNCONNECTED;
  node->restart = true;
}

void ArmTimer(pw_loop* loop, spa_source* timer, std::chrono::nanoseconds after) {
  timespec value{};
  int64_t ns = std::max<int64_t>(after.count(), 1);  // 0 would disarm it
  value.tv_sec = static_cast<time_t>(ns / 1000000000);
  value.tv_nsec = static_cast<long>(ns % 1000000000);
  pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

void DisarmTimer(pw_loop* loop, spa_source* timer) {
  timespec zero{};
  pw_loop_update_timer(loop, timer, &zero, nullptr, false);
}

// The engine did not come back in time: the node goes.
template <typename Node, void (*Destroy)(Node*)>
void OnLinger(void* data, uint64_t) {
  auto* node = static_cast<Node*>(data);
  node->lingering = false;
  if (!node->device->EngineAttached()) Destroy(node);
}

}  // namespace

PipeWireOutput::PipeWireOutput(DeviceSet& devices, std::chrono::milliseconds linger)
    : devices_(devices), linger_(linger) {}

PipeWireOutput::~PipeWireOutput() {
  Stop();
}

std::string PipeWireOutput::NodeName(bool camera, int index) {
  std::string name = camera ? "zelvo-webcam" : "zelvo-webcam-audio";
  return index == 0 ? name : name + "-" + std::to_string(index + 1);
}

bool PipeWireOutput::Start(std::string* error) {
  pw_init(nullptr, nullptr);
  initialised_ = true;
  loop_ = pw_thread_loop_new("zelvo-pipewire", nullptr);
  if (loop_ == nullptr) {
    *error = std::string("cannot make the PipeWire thread: ") + strerror(errno);
    return false;
  }
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  // The microphone's sound is made on the data thread inside each graph
  // cycle, against a deadline of one quantum (5 ms). The configuration
  // PipeWire gives its own audio tools (pw-record, pw-play) makes that
  // thread real-time where the user may have it (rtkit, or an RLIMIT_RTPRIO);
  // the default one leaves it an ordinary thread, which a busy machine makes
  // late, while the daemon and the readers beside it in the graph run
  // real-time: each cycle it misses is a quantum of silence to the reader.
  KeepDbusLoaded();
  context_ =
      pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (context_ == nullptr) {
    *error = std::string("cannot set up libpipewire: ") + strerror(errno);
    return false;
  }
  retry_ = pw_loop_add_timer(loop, OnRetry, this);
  devicesChanged_ = pw_loop_add_event(loop, OnDevicesChanged, this);
  for (int i = 0; i < kDeviceCount; ++i) {
    if (devices_.cameras[i]) {
      auto node = std::make_unique<CameraNode>();
      node->owner = this;
      node->index = i;
      node->device = devices_.cameras[i].get();
      node->retry = pw_loop_add_timer(loop, OnResend, node.get());
      node->linger = pw_loop_add_timer(loop, OnLinger<CameraNode, DestroyCameraStream>, node.get());
      cameras_[i] = std::move(node);
    }
    if (devices_.microphones[i]) {
      auto node = std::make_unique<MicrophoneNode>();
      node->owner = this;
      node->index = i;
      node->device = devices_.microphones[i].get();
      node->dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(context_));
      pw_loop_invoke(node->dataLoop, DoAddTick, 0, nullptr, 0, true, node.get());
      node->linger =
          pw_loop_add_timer(loop, OnLinger<MicrophoneNode, DestroyMicrophoneStream>, node.get());
      microphones_[i] = std::move(node);
    }
  }
  if (pw_thread_loop_start(loop_) < 0) {
    *error = "cannot start the PipeWire thread";
    return false;
  }
  for (auto& camera : devices_.cameras) {
    if (camera) camera->AddWatcher(this);
  }
  for (auto& microphone : devices_.microphones) {
    if (microphone) microphone->AddWatcher(this);
  }
  pw_thread_loop_lock(loop_);
  Connect();
  pw_thread_loop_unlock(loop_);
  for (auto& camera : devices_.cameras) {
    if (camera) camera->SetObserver(this);
  }
  return true;
}

void PipeWireOutput::Stop() {
  for (auto& camera : devices_.cameras) {
    if (camera) camera->SetObserver(nullptr);
    if (camera) camera->RemoveWatcher(this);
  }
  for (auto& microphone : devices_.microphones) {
    if (microphone) microphone->RemoveWatcher(this);
  }
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    Disconnect();
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    for (auto& node : cameras_) {
      if (node && node->retry != nullptr) pw_loop_destroy_source(loop, node->retry);
      if (node && node->linger != nullptr) pw_loop_destroy_source(loop, node->linger);
      node.reset();
    }
    for (auto& node : microphones_) {
      if (node && node->linger != nullptr) pw_loop_destroy_source(loop, node->linger);
      if (node) pw_loop_invoke(node->dataLoop, DoRemoveTick, 0, nullptr, 0, true, node.get());
      node.reset();
    }
    if (retry_ != nullptr) pw_loop_destroy_source(loop, retry_);
    retry_ = nullptr;
    if (devicesChanged_ != nullptr) pw_loop_destroy_source(loop, devicesChanged_);
    devicesChanged_ = nullptr;
    if (context_ != nullptr) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }
  if (initialised_) pw_deinit();
  initialised_ = false;
}

void PipeWireOutput::FrameKept(int camera) {
  if (camera < 0 || camera >= kDeviceCount || !cameras_[camera]) return;
  // The frame goes to the reader from this thread, under the loop's lock
  // (libpipewire's rule for calls from outside the loop): queueing the buffer
  // and starting the graph cycle here spares a wake-up of the loop's thread,
  // and its system calls, for every picture. The device's lock is not held.
  pw_thread_loop_lock(loop_);
  SendLatest(cameras_[camera].get(), false);
  pw_thread_loop_unlock(loop_);
}

void PipeWireOutput::DeviceChanged(bool, int) {
  if (loop_ != nullptr && devicesChanged_ != nullptr) {
    pw_loop_signal_event(pw_thread_loop_get_loop(loop_), devicesChanged_);
  }
}

void PipeWireOutput::OnDevicesChanged(void* data, uint64_t) {
  static_cast<PipeWireOutput*>(data)->UpdateNodes();
}

namespace {

// A node follows its device's engine: published while one is attached (when
// the daemon is there), kept for `linger` once none is, then destroyed by
// its linger timer. The loop's thread.
template <typename Node, typename Publish>
void FollowEngine(pw_loop* loop, Node& node, std::chrono::milliseconds linger, pw_core* core,
                  Publish publish) {
  if (node.device->EngineAttached()) {
    if (node.lingering) DisarmTimer(loop, node.linger);
    node.lingering = false;
    if (node.stream == nullptr && core != nullptr) publish(core, &node);
  } else if (node.stream != nullptr && !node.lingering) {
    ArmTimer(loop, node.linger, linger);
    node.lingering = true;
  }
}

}  // namespace

void PipeWireOutput::UpdateNodes() {
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  for (auto& node : cameras_) {
    if (!node) continue;
    FollowEngine(loop, *node, linger_, core_, NewCameraStream);
    UpdateCameraFormats(node.get());
  }
  for (auto& node : microphones_) {
    if (node) FollowEngine(loop, *node, linger_, core_, NewMicrophoneStream);
  }
}

void PipeWireOutput::Connect() {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    if (!warnedUnreachable_) {
      fprintf(stderr, "zelvo-devices: %s; its nodes are published when it starts\n",
              UnreachableText(errno).c_str());
      warnedUnreachable_ = true;
    }
    ScheduleReconnect(false);
    return;
  }
  warnedUnreachable_ = false;
  coreHook_ = std::make_unique<CoreHook>();
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = OnCoreError;
    return events;
  }();
  pw_core_add_listener(core_, &coreHook_->listener, &kCoreEvents, this);
  // The nodes of the devices an engine is attached to; the others come
  // when their engine does.
  UpdateNodes();
  fprintf(stderr, "zelvo-devices: output pipewire: connected\n");
}

void PipeWireOutput::Disconnect() {
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  for (auto& node : cameras_) {
    if (!node) continue;
    if (node->lingering) DisarmTimer(loop, node->linger);
    node->lingering = false;
    DestroyCameraStream(node.get());
  }
  for (auto& node : microphones_) {
    if (!node) continue;
    if (node->lingering) DisarmTimer(loop, node->linger);
    node->lingering = false;
    DestroyMicrophoneStream(node.get());
  }
  if (core_ != nullptr) {
    spa_hook_remove(&coreHook_->listener);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  coreHook_.reset();
}

void PipeWireOutput::ScheduleReconnect(bool now) {
  timespec value{};
  value.tv_sec = now ? 0 : kRetryNs / 1000000000;
  value.tv_nsec = now ? 1 : kRetryNs % 1000000000;
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &value, nullptr, false);
}

void PipeWireOutput::OnRetry(void* data, uint64_t) {
  auto* self = static_cast<PipeWireOutput*>(data);
  self->Disconnect();
  self->Connect();
}

void PipeWireOutput::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<PipeWireOutput*>(data);
  if (id != PW_ID_CORE) return;
  fprintf(stderr, "zelvo-devices: PipeWire: %s (%s)\n", message != nullptr ? message : "error",
          spa_strerror(res));
  // The daemon went away (or refused us): start over, outside this callback.
  if (res == -EPIPE) self->ScheduleReconnect(true);
}

nlohmann::json PipeWireOutput::DeviceStatus(bool camera, int index) {
  if (index < 0 || index >= kDeviceCount || loop_ == nullptr) return nullptr;
  nlohmann::json status;
  pw_thread_loop_lock(loop_);
  // Whether a PipeWire daemon is connected at all: the nodes themselves
  // exist only while an engine feeds their device.
  const bool daemon = core_ != nullptr;
  if (camera && cameras_[index]) {
    const CameraNode& node = *cameras_[index];
    status = {{"name", Name()},
              {"node", NodeName(true, index)},
              {"connected", node.stream != nullptr},
              {"lingering", node.lingering},
              {"state", StateName(node.state)},
              {"nodeId", node.stream != nullptr ? pw_stream_get_node_id(node.stream) : 0},
              {"pictures", node.pictures},
              {"copies", node.copies},
              {"inPlace", node.inPlace},
              {"again", node.again},
              {"buffers", node.buffers.size()},
              {"slotBuffers", node.area != nullptr},
              {"noBuffer", node.noBuffer},
              {"failed", node.failed},
              {"convertNs", node.convertNs},
              {"keptToQueuedNs", node.keptToQueuedNs},
              {"arrivedToQueuedNs", node.arrivedToQueuedNs}};
    if (node.haveFormat) {
      status["format"] = {
          {"pixel", node.layout.pixel == PictureLayout::Pixel::kYuy2 ? "yuy2" : "i420"},
          {"width", node.layout.width},
          {"height", node.layout.height},
          {"fps", node.fps}};
    }
  } else if (!camera && microphones_[index]) {
    const MicrophoneNode& node = *microphones_[index];
    status = {{"name", Name()},
              {"node", NodeName(false, index)},
              {"connected", node.stream != nullptr},
              {"lingering", node.lingering},
              {"state", StateName(node.state)},
              {"nodeId", node.stream != nullptr ? pw_stream_get_node_id(node.stream) : 0},
              {"latency", kNodeLatency},
              {"quantum", node.frames.load()},
              {"cycles", node.cycles.load()},
              {"driving", node.stream != nullptr && pw_stream_is_driving(node.stream)},
              {"backlogMs", static_cast<double>(node.backlogUs.load()) / 1000.0},
              {"lowMs", static_cast<double>(node.lowUs.load()) / 1000.0},
              {"lowTargetMs", static_cast<double>(node.lowTargetUs.load()) / 1000.0},
              {"droppedBytes", node.dropped.load()},
              {"silenceSamples", node.silence.load()},
              {"underruns", node.underruns.load()},
              {"steerDropped", node.steerDropped.load()},
              {"steerRepeated", node.steerRepeated.load()},
              {"noBuffer", node.noBuffer.load()},
              {"lateCycles", node.lateCycles.load()},
              {"tickLateMaxUs", node.tickLateMaxUs.load()}};
  }
  pw_thread_loop_unlock(loop_);
  if (status.is_object()) status["daemon"] = daemon;
  return status;
}

}  // namespace zelvo::devices
