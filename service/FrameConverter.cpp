/*
 * Checks a frame's dimensions and size once, then converts it row by row straight from the
 * caller's bytes. For is the only way to get a converter, and Row leans on its check: it tests no
 * bounds itself, so y must be below Height().
 */
#include "FrameConverter.h"

#include <algorithm>
#include <cstdlib>

namespace zelvo::devices {
namespace {

uint8_t Clamp(int value) {
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// BT.601 limited range in 8.8 fixed point: 298 = 1.164 × 256, and so on.
void YuvToRgb(int y, int u, int v, uint8_t* rgb) {
  // The 128 is half of 256, so the shifts round to nearest. White, y 235 with u and v 128, gives
  // 65390 >> 8 = 255; y 255 gives 278, which Clamp cuts.
  int c = 298 * (y - 16) + 128;
  int d = u - 128, e = v - 128;
  rgb[0] = Clamp((c + 409 * e) >> 8);
  rgb[1] = Clamp((c - 100 * d - 208 * e) >> 8);
  rgb[2] = Clamp((c + 516 * d) >> 8);
}

}  // namespace

std::optional<FrameConverter> FrameConverter::For(const VideoFormat& format, const uint8_t* bytes,
                                                  size_t size) {
  if (format.width < 1 || format.height == 0 || format.FrameBytes() != size) return std::nullopt;
  // Row flips rows only on its RGB24 path.
  if (format.height < 0 && format.pixel != kPixelRgb24) return std::nullopt;
  return FrameConverter(format, bytes);
}

FrameConverter::FrameConverter(const VideoFormat& format, const uint8_t* bytes)
    : bytes_(bytes),
      width_(static_cast<uint32_t>(format.width)),
      height_(static_cast<uint32_t>(std::llabs(format.height))),
      pixel_(format.pixel),
      bottomUp_(format.height < 0) {}

void FrameConverter::Row(uint32_t y, uint8_t* rgb) const {
  if (pixel_ == kPixelYuy2) {
    const uint8_t* row = bytes_ + static_cast<size_t>(y) * width_ * 2;
    for (uint32_t x = 0; x < width_; ++x) {
      // Both pixels of a pair share U and V: x = 2 and x = 3 both take bytes 4 to 7.
      const uint8_t* pair = row + (x & ~1u) * 2;
      // An odd width leaves the last pixel with Y and U only: no colour in V.
      int v = x + 1 < width_ || (x & 1u) != 0 ? pair[3] : 128;
      YuvToRgb(row[x * 2], pair[1], v, rgb + static_cast<size_t>(x) * 3);
    }
    return;
  }
  uint32_t stored = bottomUp_ ? height_ - 1 - y : y;
  const uint8_t* row = bytes_ + static_cast<size_t>(stored) * width_ * 3;
  for (uint32_t x = 0; x < width_; ++x) {
    rgb[x * 3 + 0] = row[x * 3 + 2];
    rgb[x * 3 + 1] = row[x * 3 + 1];
    rgb[x * 3 + 2] = row[x * 3 + 0];
  }
}

}  // namespace zelvo::devices
