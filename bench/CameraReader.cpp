/*
 * Connects a capture stream to a camera node and then lets PipeWire drive the work. The
 * constructor sets everything up under the loop's lock; from then on OnParamChanged stores the
 * agreed format, and OnProcess uses it to read each buffer's code and append one Arrival. The
 * getters copy results out under the mutex and never take the loop's lock. A failed constructor
 * returns early with the later pointers still null, and the destructor tests for that.
 */
#include "CameraReader.h"

#include <time.h>

#include <cstring>
#include <mutex>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include "phone/FrameCode.h"

namespace zelvo::bench {
namespace {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// What the loop's callbacks use. `format`, `width`, `height`: loop thread
// only (set by param_changed before the first buffer); the rest under `mutex`.
struct CameraReader::Stream {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
  int width = 0, height = 0;
  mutable std::mutex mutex;
  std::vector<Arrival> arrivals;
  std::string formatText;
};

namespace {

// The frame code of one mapped buffer in the negotiated format; -1 when it
// shows none or the buffer is not a whole picture.
int ReadCode(const CameraReader::Stream& s, const spa_data& d) {
  if (d.data == nullptr || d.chunk == nullptr) return -1;
  const size_t offset = d.chunk->offset, size = d.chunk->size;
  // The offset is checked first, so that maxsize - offset cannot wrap around.
  if (offset > d.maxsize || size > d.maxsize - offset) return -1;
  const auto* pixels = static_cast<const uint8_t*>(d.data) + offset;
  const bool yuy2 = s.format == SPA_VIDEO_FORMAT_YUY2;
  // I420's first plane is the luminance, one byte a pixel.
  const ptrdiff_t minStride = static_cast<ptrdiff_t>(s.width) * (yuy2 ? 2 : 1);
  // A stride of zero or less is taken as tightly packed rows: at 1920 wide, 3840 bytes in YUY2 and
  // 1920 in I420.
  const ptrdiff_t stride = d.chunk->stride > 0 ? d.chunk->stride : minStride;
  if (stride < minStride || static_cast<size_t>(stride) * static_cast<size_t>(s.height) > size) {
    return -1;
  }
  if (yuy2) return phone::framecode::ReadFrameCodeYuy2(pixels, s.width, s.height, stride);
  return phone::framecode::ReadFrameCode(
      s.width, s.height, [&](int x, int y) { return static_cast<int>(pixels[y * stride + x]); });
}

void OnProcess(void* data) {
  auto* s = static_cast<CameraReader::Stream*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (b == nullptr) return;
  // Taken before the picture is read, so the time spent decoding the code does not count as
  // latency.
  const int64_t now = MonotonicNs();
  int code = -1;
  // A buffer in another format still counts as an arrival, with code -1.
  if (b->buffer->n_datas >= 1 &&
      (s->format == SPA_VIDEO_FORMAT_YUY2 || s->format == SPA_VIDEO_FORMAT_I420)) {
    code = ReadCode(*s, b->buffer->datas[0]);
  }
  // Only after ReadCode: once queued, the memory may be refilled with another picture.
  pw_stream_queue_buffer(s->stream, b);
  std::lock_guard lock(s->mutex);
  s->arrivals.push_back({now, code});
}

void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<CameraReader::Stream*>(data);
  // A null param means the format was cleared; the last one stays in place, as it does when
  // parsing fails.
  if (id != SPA_PARAM_Format || param == nullptr) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->format = info.format;
  s->width = static_cast<int>(info.size.width);
  s->height = static_cast<int>(info.size.height);
  std::lock_guard lock(s->mutex);
  s->formatText = std::string(info.format == SPA_VIDEO_FORMAT_YUY2   ? "YUY2"
                              : info.format == SPA_VIDEO_FORMAT_I420 ? "I420"
                                                                     : "other") +
                  " " + std::to_string(s->width) + "x" + std::to_string(s->height);
}

// The listener hook keeps a pointer to this table, so it has to outlive every stream.
const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.param_changed = OnParamChanged;
  e.process = OnProcess;
  return e;
}();

}  // namespace

CameraReader::CameraReader(const std::string& node, int width, int height)
    : stream_(std::make_unique<Stream>()) {
  // Paired with pw_deinit in the destructor, which also runs after a failure because the
  // constructor returns instead of throwing.
  pw_init(nullptr, nullptr);
  Stream& s = *stream_;
  s.loop = pw_thread_loop_new("camera-reader", nullptr);
  if (s.loop == nullptr) {
    failure_ = "no thread loop";
    return;
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr || pw_thread_loop_start(s.loop) < 0) {
    failure_ = "no context";
    return;
  }
  // The loop's thread is running by now, so calls on its objects need this lock, and each way out
  // below releases it.
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (s.core == nullptr) {
    failure_ = "no PipeWire daemon";
    pw_thread_loop_unlock(s.loop);
    return;
  }
  s.stream = pw_stream_new(
      s.core, "bench-camera-reader",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, node.c_str(), nullptr));
  // Added before connecting, so that no event is missed.
  pw_stream_add_listener(s.stream, &s.listener, &kEvents, &s);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  spa_fraction rate = SPA_FRACTION(30, 1);
  // The first value of an enum choice is the default and the rest are the alternatives, hence YUY2
  // twice in a count of 3.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2,
                             SPA_VIDEO_FORMAT_I420),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)))};
  // Success means only that the request was made. The format is agreed later on the loop's thread,
  // so Format() may still be empty when Failure() is. MAP_BUFFERS provides the data pointer
  // ReadCode needs.
  if (pw_stream_connect(
          s.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
          params, 1) < 0) {
    failure_ = "cannot connect to " + node;
  }
  pw_thread_loop_unlock(s.loop);
}

CameraReader::~CameraReader() {
  Stream& s = *stream_;
  if (s.loop != nullptr) {
    pw_thread_loop_lock(s.loop);
    if (s.stream != nullptr) pw_stream_destroy(s.stream);
    if (s.core != nullptr) pw_core_disconnect(s.core);
    // Released before the stop, which joins the loop's thread and would deadlock if that thread
    // were waiting for the lock.
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
  }
  // The context uses the loop, so it goes first; with the thread stopped, no lock is needed.
  if (s.context != nullptr) pw_context_destroy(s.context);
  if (s.loop != nullptr) pw_thread_loop_destroy(s.loop);
  pw_deinit();
}

std::vector<CameraReader::Arrival> CameraReader::Arrivals() const {
  // OnProcess waits here while the whole history is copied, which grows by about 1800 entries a
  // minute at 30 pictures a second.
  std::lock_guard lock(stream_->mutex);
  return stream_->arrivals;
}

std::string CameraReader::Format() const {
  std::lock_guard lock(stream_->mutex);
  return stream_->formatText;
}

}  // namespace zelvo::bench
