#include "media/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Clock.h"
#include "trail/ErrorTrail.h"

namespace zelvo::media {
namespace {
constexpr int kSlotWaitSteps = 100;
// Room kept in each packet buffer for the parameter sets a reopened codec
// needs in front of an IDR picture that came without them.
constexpr uint32_t kMaxParameterSets = 4096;
constexpr double kShortestInterval = 1.0 / 120;
}  // namespace

void PacketRing::Write(const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;  // an empty payload may come without bytes at all
  uint32_t first = std::min(length, kCapacity - write_);
  std::memcpy(data_.get() + write_, bytes, first);
  std::memcpy(data_.get(), bytes + first, length - first);
  write_ = (write_ + length) % kCapacity;
  used_ += length;
}

uint32_t PacketRing::Skip(uint32_t length) {
  uint32_t n = std::min(length, used_);
  read_ = (read_ + n) % kCapacity;
  used_ -= n;
  Rewind();
  return n;
}

void PacketRing::Rewind() {
  // Empty: the next packet goes to the start again, so only as much of the
  // ring as the packets waiting at once ever need becomes resident.
  if (used_ == 0) read_ = write_ = 0;
}

uint32_t PacketRing::Read(uint8_t* out, uint32_t length) {
  uint32_t n = std::min(length, used_);
  uint32_t first = std::min(n, kCapacity - read_);
  std::memcpy(out, data_.get() + read_, first);
  std::memcpy(out + first, data_.get(), n - first);
  read_ = (read_ + n) % kCapacity;
  used_ -= n;
  Rewind();
  return n;
}

VideoDecoder::VideoDecoder(PictureSlots& slots, FrameSink& sink, ThreadPolicy policy)
    : slots_(slots), sink_(sink), policy_(policy) {
  // The engine keeps no log: FFmpeg's messages about bad streams go nowhere.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  OpenCodec({ThreadPlan::kOne, 1});
  parser_ = av_parser_init(AV_CODEC_ID_H264);
  if (parser_ != nullptr) parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  if (const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264)) {
    parserCodec_ = avcodec_alloc_context3(h264);
  }
  // Buffers come back to the pool when libavcodec lets go of them; usually
  // one or two exist. Room for parameter sets put in front of a packet.
  packetPool_ = av_buffer_pool_init(
      PacketRing::kCapacity + kMaxParameterSets + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
  packet_ = av_packet_alloc();
  try {
    thread_ = std::thread(&VideoDecoder::Run, this);
  } catch (const std::system_error&) {
    // Without a thread the packets are queued until the ring is full, then dropped.
    std::lock_guard<std::mutex> lock(stateLock_);
    running_ = false;
  }
}

void VideoDecoder::OpenCodec(ThreadPlan plan) {
  avcodec_free_context(&codec_);
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (h264 == nullptr) return;
  codec_ = avcodec_alloc_context3(h264);
  if (codec_ == nullptr) return;
  codec_->thread_count = plan.threads;
  codec_->thread_type = plan.kind == ThreadPlan::kFrame ? FF_THREAD_FRAME : FF_THREAD_SLICE;
  av_opt_set_int(codec_, "refcounted_frames", 1, 0);
  if (avcodec_open2(codec_, h264, nullptr) < 0) avcodec_free_context(&codec_);
  planKind_.store(plan.kind);
  planThreads_.store(plan.threads);
}

ThreadPlan VideoDecoder::Plan() const {
  return {static_cast<ThreadPlan::Kind>(planKind_.load()), planThreads_.load()};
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
  av_parser_close(parser_);
  avcodec_free_context(&parserCodec_);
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
    queue_.push_back({static_cast<uint32_t>(length), stamp, platform::MonotonicSeconds()});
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
    taken_.fetch_add(1, std::memory_order_release);
  }
}

void VideoDecoder::NoteArrival(double arrival) {
  if (lastArrival_ > 0) {
    // Gaps over a second are pauses of the phone, not its frame rate; gaps
    // shorter than a 120 fps interval are pictures bunched by the network.
    const double gap = std::max(arrival - lastArrival_, kShortestInterval);
    if (gap < 1.0) interval_ = interval_ > 0 ? 0.9 * interval_ + 0.1 * gap : gap;
  }
  lastArrival_ = arrival;
}

void VideoDecoder::PlanSequence(const uint8_t* bytes, uint32_t length,
                                const AccessUnitShape& shape) {
  if (shape.parameterSets && shape.parameterSetsEnd <= kMaxParameterSets) {
    parameterSets_.assign(bytes, bytes + shape.parameterSetsEnd);
  }
  if (parser_ != nullptr && parserCodec_ != nullptr) {
    uint8_t* out = nullptr;
    int outLength = 0;
    av_parser_parse2(parser_, parserCodec_, &out, &outLength, bytes, static_cast<int>(length),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (parser_->width > 0 && parser_->height > 0) {
      width_ = parser_->width;
      height_ = parser_->height;
    }
  }
  StreamLoad load;
  load.width = width_;
  load.height = height_;
  load.slices = shape.slices;
  load.interval = interval_;
  load.serialDecode = serialPerPixel_ * static_cast<double>(width_) * height_;
  load.cores = std::thread::hardware_concurrency();
  const double now = platform::MonotonicSeconds();
  if (Plan().kind == ThreadPlan::kFrame && now - frameThreadsSince_ > kFrameThreadProbeSeconds) {
    // Frame threads hide how long one thread would take: measure afresh
    // for one sequence whether the stream still needs them.
    load.serialDecode = 0;
    serialPerPixel_ = 0;
  }
  const ThreadPlan plan = policy_(load);
  if (plan.kind == ThreadPlan::kFrame && Plan().kind != ThreadPlan::kFrame) {
    frameThreadsSince_ = now;
  }
  if (codec_ != nullptr && plan == Plan()) return;
  // Pictures the old codec holds back are not lost with it.
  Drain(0.0f);
  OpenCodec(plan);
}

void VideoDecoder::Decode(const QueuedPacket& q) {
  NoteArrival(q.arrival);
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
  uint32_t length = q.length;
  if (buffer != nullptr) {
    const AccessUnitShape shape = ScanAccessUnit(buffer->data, length);
    if (shape.idr) {
      PlanSequence(buffer->data, length, shape);
      // A codec opened afresh needs the parameter sets before the picture.
      if (!shape.parameterSets && !parameterSets_.empty()) {
        std::memmove(buffer->data + parameterSets_.size(), buffer->data, length);
        std::memcpy(buffer->data, parameterSets_.data(), parameterSets_.size());
        length += static_cast<uint32_t>(parameterSets_.size());
      }
    }
  }
  const bool serial = Plan().kind != ThreadPlan::kFrame;
  const double started = platform::MonotonicSeconds();
  if (buffer != nullptr && codec_ != nullptr && packet_ != nullptr) {
    std::memset(buffer->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    stamps_[nextPts_ % kStampSlots] = q.stamp;
    packet_->buf = buffer;  // the packet owns it now
    buffer = nullptr;
    packet_->data = packet_->buf->data;
    packet_->size = static_cast<int>(length);
    packet_->pts = nextPts_++;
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
  const bool got = ReceiveInto(picture, q.stamp);
  if (got && serial && width_ > 0 && height_ > 0) {
    // How long this thread takes per pixel without frame threads: what
    // tells whether frame threads are needed at the next sequence.
    const double perPixel =
        (platform::MonotonicSeconds() - started) / (static_cast<double>(width_) * height_);
    serialPerPixel_ = serialPerPixel_ > 0 ? 0.9 * serialPerPixel_ + 0.1 * perPixel : perPixel;
  }
  sink_.OnPictureDecoded();
}

bool VideoDecoder::ReceiveInto(AVFrame* picture, float fallbackStamp) {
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
  float stamp = fallbackStamp;
  if (got == 0) {
    // The stamp of the packet the picture came from, while it is still known.
    const int64_t pts =
        picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && pts >= 0 && pts < nextPts_ && nextPts_ - pts <= kStampSlots) {
      stamp = stamps_[pts % kStampSlots];
    }
  }
  std::lock_guard<std::mutex> lock(slots_.lock);
  for (PictureSlot& s : slots_.slot) {
    if (s.state == PictureSlot::kBusy && s.picture.get() == picture) {
      s.state = got == 0 ? PictureSlot::kReady : PictureSlot::kFree;
      if (got == 0) s.stamp = stamp;
    }
  }
  return got == 0;
}

void VideoDecoder::Drain(float fallbackStamp) {
  if (codec_ == nullptr) return;
  if (avcodec_send_packet(codec_, nullptr) < 0) return;
  // The codec holds at most a few pictures (its frame threads or reordering).
  for (int i = 0; i < 16; ++i) {
    AVFrame* picture = AcquirePictureSlot();
    if (!ReceiveInto(picture, fallbackStamp)) break;
    sink_.OnPictureDecoded();
  }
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
