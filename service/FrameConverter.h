// Turns a camera frame, as written, into 8-bit RGB rows, top row first, for
// pictures a person can look at. RGB24 frames hold B, G, R bytes per pixel,
// rows packed without padding: top row first when the height is positive,
// bottom row first when it is negative. YUY2 frames hold Y0 U Y1 V for each
// pair of pixels, top row first, BT.601 limited range. Any thread; a
// converter only reads the frame it was made for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "VideoFormat.h"

namespace zelvo::devices {

class FrameConverter {
 public:
  // A converter for `size` bytes at `bytes` in `format`; nullopt when the
  // size is not the format's frame size. The bytes must outlive it.
  static std::optional<FrameConverter> For(const VideoFormat& format, const uint8_t* bytes,
                                           size_t size);

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }  // rows, whichever order they came in

  // Row `y` of the picture (0 the top), Width() × 3 bytes R, G, B, into `rgb`.
  void Row(uint32_t y, uint8_t* rgb) const;

 private:
  FrameConverter(const VideoFormat& format, const uint8_t* bytes);

  const uint8_t* bytes_;
  uint32_t width_ = 0, height_ = 0;
  uint32_t pixel_ = kPixelRgb24;
  bool bottomUp_ = false;
};

}  // namespace zelvo::devices
