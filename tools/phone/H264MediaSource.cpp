#include "H264MediaSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "FrameCode.h"
#include "TestPattern.h"
#include "formats/AvError.h"

namespace zelvo::phone {

using formats::AvError;

namespace {

struct DictionaryFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

}  // namespace

void H264MediaSource::ContextFree::operator()(AVCodecContext* c) const {
  avcodec_free_context(&c);
}
void H264MediaSource::FrameFree::operator()(AVFrame* f) const {
  av_frame_free(&f);
}
void H264MediaSource::PacketFree::operator()(AVPacket* p) const {
  av_packet_free(&p);
}

H264MediaSource::H264MediaSource(int64_t bitsPerSecond, int slices)
    : packet_(av_packet_alloc()), bitsPerSecond_(bitsPerSecond), slices_(std::max(1, slices)) {
  // libx264 reports its settings at the info level; only problems belong on stderr.
  av_log_set_level(AV_LOG_ERROR);
}

H264MediaSource::~H264MediaSource() = default;

std::string H264MediaSource::Configure(const VideoMode& mode) {
  if (encoder_ && mode.width == mode_.width && mode.height == mode_.height &&
      mode.fps == mode_.fps) {
    // The same mode again: the engine may have restarted its decoder.
    forceKey_ = true;
    return {};
  }
  // 4:2:0 pictures have whole chroma samples only.
  if (mode.width % 2 != 0 || mode.height % 2 != 0) {
    return "H.264 4:2:0 needs an even width and height";
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return "libavcodec has no libx264 encoder";
  if (!packet_) return "out of memory";

  std::unique_ptr<AVCodecContext, ContextFree> encoder(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, FrameFree> picture(av_frame_alloc());
  if (!encoder || !picture) return "out of memory";
  encoder->width = static_cast<int>(mode.width);
  encoder->height = static_cast<int>(mode.height);
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->framerate = av_d2q(mode.fps, 1000000);
  encoder->time_base = av_inv_q(encoder->framerate);
  // A key frame at least every two seconds, never later.
  encoder->gop_size = std::max(1, static_cast<int>(std::floor(2.0 * mode.fps)));
  encoder->max_b_frames = 0;
  if (bitsPerSecond_ > 0) {
    // Average bit rate within a one-second buffer that never overflows.
    encoder->bit_rate = bitsPerSecond_;
    encoder->rc_max_rate = bitsPerSecond_;
    encoder->rc_buffer_size = static_cast<int>(std::min<int64_t>(bitsPerSecond_, INT32_MAX));
  } else {
    // Constant quality (below) rather than libavcodec's default bit rate.
    encoder->bit_rate = 0;
  }
  // One thread: one slice per picture, and parallel test runs stay light.
  encoder->thread_count = 1;

  AVDictionary* settings = nullptr;
  av_dict_set(&settings, "preset", "ultrafast", 0);
  av_dict_set(&settings, "tune", "zerolatency", 0);
  av_dict_set(&settings, "profile", "baseline", 0);
  if (bitsPerSecond_ == 0) av_dict_set(&settings, "crf", "23", 0);
  // A requested key frame is an IDR picture, which resets the decoder.
  av_dict_set(&settings, "forced-idr", "1", 0);
  const std::string params = "repeat-headers=1:annexb=1" +
                             (slices_ > 1 ? ":slices=" + std::to_string(slices_) : std::string());
  av_dict_set(&settings, "x264-params", params.c_str(), 0);
  int rc = avcodec_open2(encoder.get(), codec, &settings);
  // What is left are the settings the encoder did not take.
  std::unique_ptr<AVDictionary, DictionaryFree> unused(settings);
  if (rc < 0) return "cannot open the H.264 encoder: " + AvError(rc);
  if (av_dict_count(unused.get()) != 0) {
    return std::string("the H.264 encoder ignored option ") +
           av_dict_get(unused.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)->key;
  }

  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = encoder->width;
  picture->height = encoder->height;
  rc = av_frame_get_buffer(picture.get(), 0);
  if (rc < 0) return "cannot allocate a picture: " + AvError(rc);

  encoder_ = std::move(encoder);
  picture_ = std::move(picture);
  mode_ = mode;
  pts_ = 0;
  forceKey_ = false;  // a new encoder starts with a key frame anyway
  return {};
}

EncodedPayload H264MediaSource::NextVideoFrame(uint64_t frameNumber) {
  EncodedPayload out;
  if (!encoder_) {
    out.error = "no video mode requested yet";
    return out;
  }
  // The encoder may still hold a reference to the last picture's buffers.
  int rc = av_frame_make_writable(picture_.get());
  if (rc < 0) {
    out.error = "cannot write the picture: " + AvError(rc);
    return out;
  }
  AVFrame* f = picture_.get();
  const Yuv420Planes planes{f->data[0],     f->data[1],     f->data[2], f->linesize[0],
                            f->linesize[1], f->linesize[2], f->width,   f->height};
  if (flash_) {
    for (int row = 0; row < f->height; ++row)
      std::memset(f->data[0] + row * f->linesize[0], 235, f->width);
    for (int plane = 1; plane < 3; ++plane) {
      for (int row = 0; row < (f->height + 1) / 2; ++row) {
        std::memset(f->data[plane] + row * f->linesize[plane], 128, (f->width + 1) / 2);
      }
    }
    flash_ = false;
  } else if (bitsPerSecond_ > 0) {
    PaintBusyPattern(planes, frameNumber);
    out.frameCode = static_cast<int64_t>(frameNumber % framecode::kModulus);
  } else {
    PaintTestPattern(planes, frameNumber, mode_.fps);
    out.frameCode = static_cast<int64_t>(frameNumber % framecode::kModulus);
  }
  f->pts = pts_++;
  f->pict_type = forceKey_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  forceKey_ = false;

  rc = avcodec_send_frame(encoder_.get(), f);
  if (rc < 0) {
    out.error = "H.264 encoder refused a picture: " + AvError(rc);
    return out;
  }
  // With zerolatency each picture yields exactly one access unit at once.
  rc = avcodec_receive_packet(encoder_.get(), packet_.get());
  if (rc < 0) {
    out.error = "H.264 encoder gave no access unit: " + AvError(rc);
    return out;
  }
  out.bytes.assign(packet_->data, packet_->data + packet_->size);
  out.keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  av_packet_unref(packet_.get());
  return out;
}

}  // namespace zelvo::phone
