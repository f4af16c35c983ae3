/*
 * Reads a camera node, a microphone node or both through libpipewire and keeps a record of each
 * picture and sound that passes its size checks. The constructors set the size and hand over to
 * Start, which connects the streams on a thread loop; from then on libpipewire's threads call
 * OnPicture and OnSound, which copy what they need out of a buffer before it goes back. Pictures
 * and Sounds return snapshots taken under the mutex the callbacks use. A failed start leaves its
 * reason in failure_ instead of throwing, and the destructor takes down whatever was built.
 */
#include "StreamReader.h"

#include <sys/stat.h>

#include <cstring>
#include <deque>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include "phone/FrameCode.h"
#include "phone/SimulatorClock.h"

namespace zelvo::test {

// Everything the loop's callbacks use; the lists under `mutex`.
struct StreamReader::Streams {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* camera = nullptr;
  pw_stream* microphone = nullptr;
  spa_hook cameraListener{}, microphoneListener{};
  int width = 0, height = 0;
  StreamReader::Options options;
  std::deque<pw_buffer*> held;  // the loop's thread
  mutable std::mutex mutex;
  // Both lists only grow while the reader lives, so a test can note a size and wait for it to
  // rise.
  std::vector<Picture> pictures;
  std::vector<Sound> sounds;
};

namespace {

// Takes one buffer per call. A buffer that fails the size checks is not recorded but still goes on
// to the hold and queue steps, so it stays in circulation.
void OnPicture(void* data) {
  auto* s = static_cast<StreamReader::Streams*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->camera);
  if (b == nullptr) return;
  int64_t now = phone::MonotonicNanoseconds();
  const spa_data& d = b->buffer->datas[0];
  size_t size = d.chunk->size;
  // The offset is compared first because the subtraction is unsigned and would wrap if the offset
  // were past maxsize.
  if (d.data != nullptr && size >= 2 && d.chunk->offset <= d.maxsize &&
      size <= d.maxsize - d.chunk->offset) {
    const auto* bytes = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    // Y is every other byte of YUY2 (and the first plane of I420); a few
    // thousand of them give the mean.
    const size_t luma = s->options.i420 ? size * 2 / 3 : size;
    // Both steps skip 37 luma samples: at 640x480, 307200 bytes of Y by 37 and 614400 bytes of
    // YUY2 by 74 each give 8303 samples.
    const size_t step = s->options.i420 ? 37 : 2 * 37;
    uint64_t sum = 0, count = 0;
    for (size_t i = 0; i + 1 < luma; i += step) {
      sum += bytes[i];
      ++count;
    }
    // The format asked for pins the size: rows of 2 * width bytes at least.
    const ptrdiff_t stride = d.chunk->stride >= 2 * s->width ? d.chunk->stride : 2 * s->width;
    // The frame code is read only from YUY2 with all its rows present, at 640x480 at least 1280 *
    // 480 = 614400 bytes; otherwise it is -1.
    const int code =
        !s->options.i420 && static_cast<size_t>(stride) * static_cast<size_t>(s->height) <= size
            ? phone::framecode::ReadFrameCodeYuy2(bytes, s->width, s->height, stride)
            : -1;
    StreamReader::Picture picture;
    picture.arrivedNs = now;
    picture.luma = count == 0 ? 0.0 : static_cast<double>(sum) / count;
    picture.code = code;
    picture.dataType = d.type;
    picture.mapOffset = d.mapoffset;
    struct stat st {};
    // Descriptor numbers differ between processes, but the inode names the same memory file in
    // each, so a test can compare it with its own area's.
    if (d.fd >= 0 && fstat(static_cast<int>(d.fd), &st) == 0) picture.inode = st.st_ino;
    // The bytes must be copied before the buffer is queued, since the node may then write into it
    // again.
    if (s->options.keepBytes) picture.bytes.assign(bytes, bytes + size);
    std::lock_guard lock(s->mutex);
    s->pictures.push_back(std::move(picture));
  }
  if (s->options.hold > 0) {
    // A reader slow to give buffers back: the last few stay with it.
    s->held.push_back(b);
    // With hold at 1 the first buffer stays here and nothing is queued; the second makes two, so
    // the first goes back and the second stays.
    if (static_cast<int>(s->held.size()) <= s->options.hold) return;
    b = s->held.front();
    s->held.pop_front();
  }
  pw_stream_queue_buffer(s->camera, b);
}

void OnSound(void* data) {
  auto* s = static_cast<StreamReader::Streams*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->microphone);
  if (b == nullptr) return;
  int64_t now = phone::MonotonicNanoseconds();
  const spa_data& d = b->buffer->datas[0];
  size_t size = d.chunk->size;
  if (d.data != nullptr && size <= d.maxsize) {
    StreamReader::Sound sound;
    sound.arrivedNs = now;
    // Samples are 16-bit mono, as Start asks, so two bytes make one sample and an odd last byte is
    // dropped.
    sound.samples.resize(size / 2);
    std::memcpy(sound.samples.data(), static_cast<const uint8_t*>(d.data) + d.chunk->offset,
                sound.samples.size() * 2);
    std::lock_guard lock(s->mutex);
    s->sounds.push_back(std::move(sound));
  }
  pw_stream_queue_buffer(s->microphone, b);
}

// The listener keeps a pointer to this table, so it has to outlive the stream.
const pw_stream_events kPictureEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = OnPicture;
  return e;
}();

const pw_stream_events kSoundEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = OnSound;
  return e;
}();

}  // namespace

StreamReader::StreamReader(const std::string& camera, int width, int height,
                           const std::string& microphone)
    : streams_(std::make_unique<Streams>()) {
  streams_->width = width;
  streams_->height = height;
  Start(camera, microphone, Options{});
}

// The empty microphone name makes Start skip the sound stream, so Sounds stays empty.
StreamReader::StreamReader(const std::string& camera, int width, int height, const Options& options)
    : streams_(std::make_unique<Streams>()) {
  streams_->width = width;
  streams_->height = height;
  Start(camera, "", options);
}

void StreamReader::Start(const std::string& camera, const std::string& microphone,
                         const Options& options) {
  // Runs before any early return, so the pw_deinit in the destructor has its match even after a
  // failed start.
  pw_init(nullptr, nullptr);
  Streams& s = *streams_;
  s.options = options;
  const int width = s.width, height = s.height;
  s.loop = pw_thread_loop_new("test-reader", nullptr);
  if (s.loop == nullptr) {
    failure_ = "no thread loop";
    return;
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr || pw_thread_loop_start(s.loop) < 0) {
    failure_ = "no context";
    return;
  }
  // The loop's thread is running from here on, so the core and streams may be touched only under
  // its lock.
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (s.core == nullptr) {
    failure_ = "no PipeWire daemon";
    pw_thread_loop_unlock(s.loop);
    return;
  }
  // The pods built below lie in this buffer, so it must last until the connect calls; the sound
  // format reuses it once the camera's connect has returned.
  uint8_t buffer[1024];
  if (!camera.empty()) {
    s.camera = pw_stream_new(s.core, "test-camera-reader",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                               PW_KEY_TARGET_OBJECT, camera.c_str(), nullptr));
    pw_stream_add_listener(s.camera, &s.cameraListener, &kPictureEvents, &s);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    spa_fraction rate = SPA_FRACTION(30, 1);
    // Format, size and rate are single values, not ranges, so negotiation cannot settle on another
    // size; OnPicture counts on that.
    const spa_pod* params[2] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(options.i420 ? SPA_VIDEO_FORMAT_I420 : SPA_VIDEO_FORMAT_YUY2),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)))};
    uint32_t count = 1;
    if (options.dataTypes != 0) {
      // A set count pins all three, so 2 means exactly two buffers; with 0 the range is 2 to 16,
      // preferring 8. The count has effect only when dataTypes is set too.
      const int most = options.buffers > 0 ? options.buffers : 16;
      const int fewest = options.buffers > 0 ? options.buffers : 2;
      const int preferred = options.buffers > 0 ? options.buffers : 8;
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(preferred, fewest, most), SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int(static_cast<int>(options.dataTypes))));
    }
    // MAP_BUFFERS gives OnPicture a readable pointer for memory-file buffers. Without RT_PROCESS
    // it runs on the loop's thread, which is why `held` needs no mutex.
    if (pw_stream_connect(
            s.camera, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, count) < 0) {
      failure_ = "cannot connect to " + camera;
    }
  }
  if (!microphone.empty()) {
    s.microphone =
        pw_stream_new(s.core, "test-microphone-reader",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_TARGET_OBJECT, microphone.c_str(),
                                        PW_KEY_NODE_LATENCY, "256/48000", nullptr));
    pw_stream_add_listener(s.microphone, &s.microphoneListener, &kSoundEvents, &s);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = 48000;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // RT_PROCESS moves OnSound to PipeWire's data thread, so the loop's lock does not cover it and
    // the list relies on the mutex.
    if (pw_stream_connect(
            s.microphone, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1) < 0) {
      failure_ = "cannot connect to " + microphone;
    }
  }
  pw_thread_loop_unlock(s.loop);
}

// Streams go before the core, and the core before the context and loop they run on. The loop is
// unlocked before it is stopped, because stopping joins a thread that may be waiting for that
// lock. Destroying the camera stream also gives up any buffers still in `held`.
StreamReader::~StreamReader() {
  Streams& s = *streams_;
  if (s.loop != nullptr) {
    pw_thread_loop_lock(s.loop);
    for (pw_stream* stream : {s.camera, s.microphone}) {
      if (stream != nullptr) pw_stream_destroy(stream);
    }
    if (s.core != nullptr) pw_core_disconnect(s.core);
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
  }
  if (s.context != nullptr) pw_context_destroy(s.context);
  if (s.loop != nullptr) pw_thread_loop_destroy(s.loop);
  pw_deinit();
}

// Returns a copy, so the caller can walk it while more pictures arrive; with keepBytes that copies
// every picture's bytes on each call.
std::vector<StreamReader::Picture> StreamReader::Pictures() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->pictures;
}

std::vector<StreamReader::Sound> StreamReader::Sounds() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->sounds;
}

}  // namespace zelvo::test
