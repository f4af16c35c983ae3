#include "support/PhoneStream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "support/PhonePicture.h"

namespace zelvo::test {
namespace {

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct DictionaryFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

}  // namespace

std::vector<std::vector<uint8_t>> EncodePhoneStream(int width, int height, float fps, int count) {
  std::vector<std::vector<uint8_t>> packets;
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return packets;
  std::unique_ptr<AVCodecContext, ContextFree> c(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, FrameFree> f(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> p(av_packet_alloc());
  if (!c || !f || !p) return packets;
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->framerate = av_d2q(fps, 1000000);
  c->time_base = av_inv_q(c->framerate);
  c->gop_size = std::max(1, static_cast<int>(std::floor(2.0 * fps)));
  c->max_b_frames = 0;
  c->bit_rate = 0;
  c->thread_count = 1;
  AVDictionary* settings = nullptr;
  av_dict_set(&settings, "preset", "ultrafast", 0);
  av_dict_set(&settings, "tune", "zerolatency", 0);
  av_dict_set(&settings, "profile", "baseline", 0);
  av_dict_set(&settings, "crf", "23", 0);
  av_dict_set(&settings, "forced-idr", "1", 0);
  av_dict_set(&settings, "x264-params", "repeat-headers=1:annexb=1", 0);
  int rc = avcodec_open2(c.get(), codec, &settings);
  std::unique_ptr<AVDictionary, DictionaryFree> unused(settings);
  if (rc < 0) return packets;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) return packets;
  for (int i = 0; i < count; ++i) {
    if (av_frame_make_writable(f.get()) < 0) return {};
    Yuv420Picture source = PhoneSourcePicture(width, height, static_cast<uint64_t>(i), fps);
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int y = 0; y < height; ++y) {
      std::memcpy(f->data[0] + y * f->linesize[0], source.y.data() + y * source.yStride, width);
    }
    for (int y = 0; y < ch; ++y) {
      std::memcpy(f->data[1] + y * f->linesize[1], source.u.data() + y * source.cStride, cw);
      std::memcpy(f->data[2] + y * f->linesize[2], source.v.data() + y * source.cStride, cw);
    }
    f->pts = i;
    if (avcodec_send_frame(c.get(), f.get()) < 0) return {};
    // With zerolatency every picture gives its access unit at once.
    while (avcodec_receive_packet(c.get(), p.get()) == 0) {
      packets.emplace_back(p->data, p->data + p->size);
      av_packet_unref(p.get());
    }
  }
  return packets;
}

}  // namespace zelvo::test
