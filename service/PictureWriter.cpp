/*
 * Converts one camera frame into the size and pixel layout an output asked for. A write checks
 * both descriptions first, then copies rows when nothing needs changing, or else sets up plane
 * pointers and strides for one scaling call. The plane positions worked out there and the buffer
 * size worked out from the layout follow the same arithmetic, so they must change together.
 */
#include "PictureWriter.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace zelvo::devices {
namespace {

constexpr uint32_t kMaxSide = 16384;

}  // namespace

PictureLayout PictureLayout::Packed(Pixel pixel, uint32_t width, uint32_t height) {
  PictureLayout layout;
  layout.pixel = pixel;
  layout.width = width;
  layout.height = height;
  layout.stride = pixel == Pixel::kYuy2 ? width * 2 : width;
  return layout;
}

// Even sides and an even stride let I420's half-size planes divide exactly. width * 2 may wrap for
// a huge width, but the kMaxSide test refuses such a width anyway.
bool PictureLayout::Valid() const {
  uint32_t minStride = pixel == Pixel::kYuy2 ? width * 2 : width;
  return width >= 2 && height >= 2 && width <= kMaxSide && height <= kMaxSide && width % 2 == 0 &&
         height % 2 == 0 && stride >= minStride && stride % 2 == 0;
}

// Packed I420 at 640x480 takes 307,200 bytes of Y plus 2 * 320 * 240 for U and V, 460,800 in all;
// packed YUY2 takes 1,280 * 480 = 614,400.
size_t PictureLayout::Bytes() const {
  size_t rows = height;
  if (pixel == Pixel::kYuy2) return static_cast<size_t>(stride) * rows;
  return static_cast<size_t>(stride) * rows +
         2 * static_cast<size_t>(stride / 2) * ((rows + 1) / 2);
}

void PictureWriter::ContextFree::operator()(SwsContext* context) const {
  sws_freeContext(context);
}

PictureWriter::PictureWriter() = default;
PictureWriter::~PictureWriter() = default;

bool PictureWriter::Write(const VideoFormat& format, const uint8_t* bytes,
                          const PictureLayout& layout, uint8_t* out) {
  if (!layout.Valid() || format.width < 1 || format.height == 0) return false;
  uint32_t width = static_cast<uint32_t>(format.width);
  uint32_t rows = static_cast<uint32_t>(std::abs(format.height));
  if (width > kMaxSide || rows > kMaxSide) return false;
  bool yuy2 = format.pixel == kPixelYuy2;
  // A negative height means bottom row first, which is accepted for 24-bit frames only.
  if (yuy2 && format.height < 0) return false;

  // The reader's own format: the frame goes out as it is, one copy.
  if (yuy2 && layout.pixel == PictureLayout::Pixel::kYuy2 && width == layout.width &&
      rows == layout.height) {
    size_t row = static_cast<size_t>(width) * 2;
    // Source rows lie packed. When the target's rows are padded, each is copied singly and its
    // padding bytes stay untouched.
    if (layout.stride == row) {
      std::memcpy(out, bytes, row * rows);
    } else {
      for (uint32_t y = 0; y < rows; ++y) {
        std::memcpy(out + static_cast<size_t>(y) * layout.stride, bytes + y * row, row);
      }
    }
    lastWasCopy_ = true;
    return true;
  }

  AVPixelFormat from = yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
  AVPixelFormat to =
      layout.pixel == PictureLayout::Pixel::kYuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_YUV420P;
  // sws_getCachedContext takes over the old context: it hands it back if the parameters match,
  // else frees it and makes another. Hence release() before and reset() after, so that no context
  // is freed twice.
  SwsContext* context =
      sws_getCachedContext(context_.release(), static_cast<int>(width), static_cast<int>(rows),
                           from, static_cast<int>(layout.width), static_cast<int>(layout.height),
                           to, SWS_BILINEAR, nullptr, nullptr, nullptr);
  context_.reset(context);
  if (context == nullptr) return false;

  int rowBytes = static_cast<int>(width) * (yuy2 ? 2 : 3);
  const uint8_t* source[4] = {bytes, nullptr, nullptr, nullptr};
  int sourceStride[4] = {rowBytes, 0, 0, 0};
  if (format.height < 0) {
    // Bottom row first: start at the last stored row and walk back.
    source[0] = bytes + static_cast<size_t>(rows - 1) * static_cast<size_t>(rowBytes);
    sourceStride[0] = -rowBytes;
  }
  uint8_t* target[4] = {out, nullptr, nullptr, nullptr};
  int targetStride[4] = {static_cast<int>(layout.stride), 0, 0, 0};
  if (layout.pixel == PictureLayout::Pixel::kI420) {
    size_t luma = static_cast<size_t>(layout.stride) * layout.height;
    size_t chroma = static_cast<size_t>(layout.stride / 2) * ((layout.height + 1) / 2);
    target[1] = out + luma;
    target[2] = out + luma + chroma;
    targetStride[1] = targetStride[2] = static_cast<int>(layout.stride / 2);
  }
  int written =
      sws_scale(context, source, sourceStride, 0, static_cast<int>(rows), target, targetStride);
  lastWasCopy_ = false;
  // sws_scale returns the rows it wrote; any other count than the layout's height is a failure.
  return written == static_cast<int>(layout.height);
}

}  // namespace zelvo::devices
