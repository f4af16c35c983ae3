/*
 * Turns rows supplied by a callback into the bytes of one PNG file by way of libavcodec. The size
 * is checked, the encoder is opened, a frame is filled from top to bottom, and that one frame is
 * sent in for one packet out. A step that fails puts its reason in `error` and returns an empty
 * vector, while the owning pointers release what was already made.
 */
#include "formats/PngEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <memory>

#include "formats/AvError.h"

namespace zelvo::formats {
namespace {

// libav's free functions take the address of a pointer and null it, so each deleter hands over its
// own parameter.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string Failure(const char* what, int code) {
  return std::string(what) + ": " + AvError(code);
}

}  // namespace

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, PngColour colour,
                               const PngRowSource& rowAt, std::string* error) {
  // The upper bound also keeps the casts to int below in range.
  if (width == 0 || height == 0 || width > kMaxPngSide || height > kMaxPngSide) {
    *error = "a " + std::to_string(width) + "x" + std::to_string(height) +
             " picture has no PNG (each side 1 to " + std::to_string(kMaxPngSide) + ")";
    return {};
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) {
    *error = "libavcodec has no PNG encoder";
    return {};
  }
  std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!context || !frame || !packet) {
    *error = "out of memory for the PNG encoder";
    return {};
  }
  const AVPixelFormat format = colour == PngColour::kRgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->pix_fmt = format;
  context->time_base = AVRational{1, 1};
  // One thread: a single picture gains nothing from more.
  context->thread_count = 1;
  if (int r = avcodec_open2(context.get(), codec, nullptr); r < 0) {
    *error = Failure("cannot open the PNG encoder", r);
    return {};
  }
  frame->format = format;
  frame->width = context->width;
  frame->height = context->height;
  // Format and size must be set before this call, which works out the buffer from them.
  if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) {
    *error = Failure("no memory for the picture", r);
    return {};
  }
  for (uint32_t y = 0; y < height; ++y) {
    // Rows start linesize bytes apart, which alignment can make more than the row's own bytes.
    rowAt(y, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0]);
  }
  if (int r = avcodec_send_frame(context.get(), frame.get()); r < 0) {
    *error = Failure("the PNG encoder refused the picture", r);
    return {};
  }
  if (int r = avcodec_receive_packet(context.get(), packet.get()); r < 0) {
    *error = Failure("the PNG encoder gave no file", r);
    return {};
  }
  // Copied out, because the packet frees its data on return.
  return std::vector<uint8_t>(packet->data, packet->data + packet->size);
}

}  // namespace zelvo::formats
