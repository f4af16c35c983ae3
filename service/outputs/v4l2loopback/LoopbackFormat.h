// The one picture format a v4l2loopback device is written in while it is
// read, as `serve --v4l2-format WxH[:yuyv|i420][@fps]` names it: packed YUYV
// 4:2:2 or planar I420 (Y, then U and V at half size), whole frames per
// second. Readers of such a device cannot choose a format, they get this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PictureWriter.h"
#include "VideoFormat.h"

namespace zelvo::devices {

struct LoopbackFormat {
  PictureLayout::Pixel pixel = PictureLayout::Pixel::kYuy2;
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 30;

  // Bytes of one frame, exactly: width × height × 2 (YUYV) or × 3 / 2
  // (I420). Never rounded up to a page: readers such as FFmpeg refuse a
  // frame of any other size.
  size_t FrameBytes() const { return Layout().Bytes(); }
  // The frame's layout with its rows packed.
  PictureLayout Layout() const { return PictureLayout::Packed(pixel, width, height); }
  // The V4L2 four-character code: V4L2_PIX_FMT_YUYV or V4L2_PIX_FMT_YUV420.
  uint32_t FourCc() const;
  // The format the camera reports to the engine for this device: YUY2 of the
  // same size and rate (an I420 device is one conversion from it).
  VideoFormat DriverFormat() const;
  // "1280x720:yuyv@30"
  std::string ToString() const;

  // "WxH", then ":yuyv" or ":i420" (yuyv when left out), then "@fps" (30
  // when left out). Width and height even, 2..8192 (the module's largest
  // size); fps 1..240.
  static std::optional<LoopbackFormat> Parse(std::string_view text);
  // The format of a device as V4L2 gives it back; nullopt when it is none
  // this service can write (another pixel format, odd or out-of-range sizes).
  static std::optional<LoopbackFormat> FromDevice(uint32_t fourcc, uint32_t width, uint32_t height,
                                                  uint32_t fps);

  friend bool operator==(const LoopbackFormat&, const LoopbackFormat&) = default;
};

}  // namespace zelvo::devices
