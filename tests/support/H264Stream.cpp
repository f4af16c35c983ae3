/*
 * Paints flat grey pictures and feeds them one at a time to a libx264 context, copying each
 * finished packet into its own byte vector. One frame and one packet object serve the whole run. A
 * final flush collects what the encoder still holds.
 */
#include "support/H264Stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace zelvo::test {

std::vector<std::vector<uint8_t>> EncodeH264(int width, int height, int count, int bFrames,
                                             std::vector<int>* pictureOf) {
  std::vector<std::vector<uint8_t>> packets;
  // This level is process-wide, so it silences libav logging for later code too.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return packets;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = {1, 30};
  c->framerate = {30, 1};
  c->gop_size = 30;
  // One slice a picture, as a phone's encoder makes, whatever the machine.
  c->thread_count = 1;
  c->max_b_frames = bFrames;
  if (bFrames == 0) {
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "baseline", 0);
  } else {
    // Fixed B-frames (no adaptive placement) so every stream reorders.
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    av_opt_set(c->priv_data, "profile", "main", 0);
    av_opt_set(c->priv_data, "x264-params", "b-adapt=0:b-pyramid=none", 0);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return packets;
  }
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f, 0);
  AVPacket* p = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(c, p) == 0) {
      packets.emplace_back(p->data, p->data + p->size);
      // Packets come in decoding order: with two B-frames the indices start 0, 3, 1, 2.
      if (pictureOf != nullptr) pictureOf->push_back(static_cast<int>(p->pts));
      av_packet_unref(p);
    }
  };
  for (int i = 0; i < count; ++i) {
    // The encoder may still reference the last picture's buffer, so painting needs one that is not
    // shared.
    av_frame_make_writable(f);
    for (int y = 0; y < height; ++y) {
      // Luma climbs from 16 to 208 at i = 24, then restarts at 16. Rows are filled singly because
      // linesize may exceed the width.
      std::memset(f->data[0] + y * f->linesize[0], 16 + 8 * (i % 25), width);
    }
    for (int y = 0; y < height / 2; ++y) {
      std::memset(f->data[1] + y * f->linesize[1], 128, width / 2);
      std::memset(f->data[2] + y * f->linesize[2], 128, width / 2);
    }
    f->pts = i;
    avcodec_send_frame(c, f);
    drain();
  }
  // A null frame starts draining; without it, pictures delayed for reordering would be lost.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return packets;
}

}  // namespace zelvo::test
