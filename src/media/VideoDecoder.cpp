#include "media/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/Clock.h"
#include "trail/ErrorTrail.h"

namespace zelvo::media {
namespace {
constexpr int kSlotWaitSteps = 100;
}

void PacketRing::Write(const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;  // an empty payload may come without bytes at all
  uint32_t first = std::min(length, kCapacity - write_);
  std::memcpy(data_.data() + write_, bytes, first);
  std::memcpy(data_.data(), bytes + first, length - first);
  write_ = (write_ + length) % kCapacity;
  used_ += length;
}

uint32_t PacketRing::Skip(uint32_t length) {
  uint32_t n = std::min(length, used_);
  read_ = (read_ + n) % kCapacity;
  used_ -= n;
  return n;
}

uint32_t PacketRing::Read(uint8_t* out, uint32_t length) {
  uint32_t n = std::min(length, used_);
  uint32_t first = std::min(n, kCapacity - read_);
  std::memcpy(out, data_.data() + read_, first);
  std::memcpy(out + first, data_.data(), n - first);
  read_ = (read_ + n) % kCapacity;
  used_ -= n;
  return n;
}

VideoDecoder::VideoDecoder(PictureSlots& slots, FrameSink& sink) : slots_(slots), sink_(sink) {
  // The engine keeps no log: FFmpeg's messages about bad streams go nowhere.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  if (const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264)) {
    codec_ = avcodec_alloc_context3(h264);
    if (codec_ != nullptr) {
      codec_->thread_count = 0;
      codec_->thread_type = FF_THREAD_SLICE;  // no frame-level delay
      av_opt_set_int(codec_, "refcounted_frames", 1, 0);
      if (avcodec_open2(codec_, h264, nullptr) < 0) avcodec_free_context(&codec_);
    }
  }
  // Buffers come back to the pool when libavcodec lets go of them; usually
  // one or two exist.
  packetPool_ = av_buffer_pool_init(PacketRing::kCapacity + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
  packet_ = av_packet_alloc();
  try {
    thread_ = std::thread(&VideoDecoder::Run, this);
  } catch (const std::system_error&) {
    // Without a thread the packets are queued until the ring is full, then dropped.
    std::lock_guard<std::mutex> lock(stateLock_);
    running_ = false;
  }
}

VideoDecoder::~VideoDecoder() {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  av_buffer_pool_uninit(&packetPool_);  // buffers still out are freed on their return
}

void VideoDecoder::SubmitVideo(const uint8_t* bytes, int32_t length, float stamp) {
  {
    std::lock_guard<std::mutex> lock(ringLock_);
    // A negative length compares as huge and is dropped with the rest.
    if (static_cast<uint32_t>(length) > ring_.Free()) {
      trail::Record(trail::site::kVideoRingFull);
      return;
    }
    ring_.Write(bytes, static_cast<uint32_t>(length));
    queue_.push_back({static_cast<uint32_t>(length), stamp});
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    pending_ = true;
  }
  wake_.notify_one();
}

size_t VideoDecoder::Queued() {
  std::lock_guard<std::mutex> lock(ringLock_);
  return queue_.size();
}

void VideoDecoder::Run() {
  for (;;) {
    QueuedPacket next{};
    bool have = false;
    {
      std::unique_lock<std::mutex> state(stateLock_);
      for (;;) {
        if (!running_) return;
        pending_ = false;
        {
          std::lock_guard<std::mutex> lock(ringLock_);
          if (!queue_.empty()) {
            next = queue_.front();
            queue_.pop_front();
            have = true;
          }
        }
        if (have) break;
        // A packet queued after the look above sets `pending_` under this
        // lock, so the wait cannot miss it.
        wake_.wait(state, [&] { return pending_ || !running_; });
      }
    }
    // A zero-length packet is taken and passed over without decoding.
    if (next.length != 0) Decode(next);
  }
}

void VideoDecoder::Decode(const QueuedPacket& q) {
  // The packet's bytes go from the ring into a reference-counted buffer that
  // libavcodec keeps as it is: a packet without one it would copy again.
  AVBufferRef* buffer = packetPool_ != nullptr ? av_buffer_pool_get(packetPool_) : nullptr;
  {
    std::lock_guard<std::mutex> lock(ringLock_);
    if (buffer != nullptr) {
      ring_.Read(buffer->data, q.length);
    } else {
      ring_.Skip(q.length);  // no memory for it: the packet is lost
    }
  }
  if (buffer != nullptr && codec_ != nullptr && packet_ != nullptr) {
    std::memset(buffer->data + q.length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->buf = buffer;  // the packet owns it now
    buffer = nullptr;
    packet_->data = packet_->buf->data;
    packet_->size = static_cast<int>(q.length);
    int sent = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (sent == AVERROR(EAGAIN)) {
      trail::Record(trail::site::kDecoderSendAgain);
    } else if (sent == AVERROR_EOF) {
      trail::Record(trail::site::kDecoderSendEnded);
    } else if (sent == AVERROR(EINVAL)) {
      trail::Record(trail::site::kDecoderSendInvalid);
    } else if (sent == AVERROR(ENOMEM)) {
      trail::Record(trail::site::kDecoderSendNoMemory);
    } else if (sent < 0 && sent != AVERROR_INVALIDDATA) {
      trail::Record(trail::site::kDecoderSendFailed);
    }
  }
  av_buffer_unref(&buffer);
  AVFrame* picture = AcquirePictureSlot();
  int got = AVERROR(EAGAIN);
  if (codec_ != nullptr && picture != nullptr) {
    got = avcodec_receive_frame(codec_, picture);
    if (got == AVERROR_EOF) {
      trail::Record(trail::site::kDecoderReceiveEnded);
    } else if (got == AVERROR(EINVAL)) {
      trail::Record(trail::site::kDecoderReceiveInvalid);
    } else if (got < 0 && got != AVERROR(EAGAIN)) {
      trail::Record(trail::site::kDecoderReceiveFailed);
    }
  }
  {
    std::lock_guard<std::mutex> lock(slots_.lock);
    for (PictureSlot& s : slots_.slot) {
      if (s.state == PictureSlot::kBusy && s.picture.get() == picture) {
        s.state = got == 0 ? PictureSlot::kReady : PictureSlot::kFree;
        if (got == 0) s.stamp = q.stamp;
      }
    }
  }
  sink_.OnPictureDecoded();
}

AVFrame* VideoDecoder::AcquirePictureSlot() {
  for (int i = 0; i < kSlotWaitSteps; ++i) {
    {
      std::lock_guard<std::mutex> lock(slots_.lock);
      if (slots_.slot[0].state == PictureSlot::kFree ||
          slots_.slot[1].state == PictureSlot::kFree) {
        break;
      }
    }
    platform::SleepMs(1);
  }
  std::lock_guard<std::mutex> lock(slots_.lock);
  PictureSlot* s;
  if (slots_.slot[0].state == PictureSlot::kFree) {
    s = &slots_.slot[0];
  } else if (slots_.slot[1].state == PictureSlot::kFree) {
    s = &slots_.slot[1];
  } else {
    // Still taken after about 100 ms: overwrite the older picture.
    s = slots_.slot[0].stamp < slots_.slot[1].stamp ? &slots_.slot[0] : &slots_.slot[1];
  }
  s->state = PictureSlot::kBusy;
  return s->picture.get();
}

}  // namespace zelvo::media
