// Writes a camera frame, as the engine wrote it (RGB24 rows in either order,
// or YUY2), into an output's buffer in the layout the output's reader chose:
// packed YUY2 or planar I420, at the reader's size. A YUY2 frame of the
// reader's size is copied as it stands; everything else goes through one
// libswscale call with a context kept from one frame to the next. Used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VideoFormat.h"

struct SwsContext;

namespace zelvo::devices {

struct PictureLayout {
  enum class Pixel { kYuy2, kI420 };
  Pixel pixel = Pixel::kYuy2;
  uint32_t width = 0, height = 0;
  // Bytes from one row to the next: of the only plane (YUY2), of the Y plane
  // (I420, whose U and V planes follow it with half that stride and half the
  // rows, rounded up).
  uint32_t stride = 0;

  // The layout of a picture of this size with its rows packed; width and
  // height even, 2..16384.
  static PictureLayout Packed(Pixel pixel, uint32_t width, uint32_t height);
  size_t Bytes() const;
  bool Valid() const;
};

class PictureWriter {
 public:
  PictureWriter();
  ~PictureWriter();
  PictureWriter(const PictureWriter&) = delete;
  PictureWriter& operator=(const PictureWriter&) = delete;

  // Writes the frame of `format` at `bytes` (format.FrameBytes() of them)
  // into `out`, which has room for layout.Bytes(). False when the frame or
  // the layout cannot be converted; `out` is then left as it was.
  bool Write(const VideoFormat& format, const uint8_t* bytes, const PictureLayout& layout,
             uint8_t* out);
  // Whether the last successful Write was a plain copy (no libswscale).
  bool LastWasCopy() const { return lastWasCopy_; }

 private:
  struct ContextFree {
    void operator()(SwsContext* context) const;
  };
  std::unique_ptr<SwsContext, ContextFree> context_;
  bool lastWasCopy_ = false;
};

}  // namespace zelvo::devices
