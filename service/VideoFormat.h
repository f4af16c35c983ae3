// A camera picture format as the service names it on its command line,
// "WxH:rgb24|yuy2:FPS", and as it reports it in the driver's status words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::devices {

inline constexpr uint32_t kPixelRgb24 = 0;
inline constexpr uint32_t kPixelYuy2 = 1;

struct VideoFormat {
  int32_t width = 640;
  int32_t height = 480;  // RGB24 only: negative means bottom row first
  uint32_t pixel = kPixelRgb24;
  double fps = 30.0;  // 0 reports a frame interval of 0

  // 10,000,000 / fps, rounded; 0 when fps is 0.
  uint32_t Interval() const;
  // Bytes of one frame: width × |height| × 3 (RGB24) or × 2 (YUY2).
  uint64_t FrameBytes() const;
  // "640x480:rgb24:30"
  std::string ToString() const;
  const char* PixelName() const { return pixel == kPixelYuy2 ? "yuy2" : "rgb24"; }

  // Width and |height| 1..16384, height negative only for RGB24, FPS 0..1000.
  static std::optional<VideoFormat> Parse(std::string_view text);

  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

}  // namespace zelvo::devices
