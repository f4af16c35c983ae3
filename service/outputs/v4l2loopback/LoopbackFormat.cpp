/*
 * Translates a device format between its command-line text, V4L2's codes and the engine's own
 * format. Text and device answers pass the same size check, so a LoopbackFormat from either source
 * has sides a frame can be laid out in. They differ on the rate: text with a bad rate is refused,
 * while a device's odd rate is replaced.
 */
#include "outputs/v4l2loopback/LoopbackFormat.h"

#include <linux/videodev2.h>

#include <charconv>

namespace zelvo::devices {
namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr uint32_t kMaxFps = 240;

bool ParseU32(std::string_view text, uint32_t* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // An unsigned parse takes no sign or leading blank, so "-2" and " 2" fail, as does a number
  // beyond 32 bits.
  auto [at, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && at == end;
}

// Sides must be even because YUYV shares chroma between two neighbouring pixels and I420 halves it
// in both directions.
bool SizeOk(uint32_t width, uint32_t height) {
  return width >= 2 && height >= 2 && width <= kMaxSide && height <= kMaxSide && width % 2 == 0 &&
         height % 2 == 0;
}

}  // namespace

uint32_t LoopbackFormat::FourCc() const {
  return pixel == PictureLayout::Pixel::kYuy2 ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_YUV420;
}

VideoFormat LoopbackFormat::DriverFormat() const {
  VideoFormat format;
  format.width = static_cast<int32_t>(width);
  format.height = static_cast<int32_t>(height);
  format.pixel = kPixelYuy2;
  format.fps = fps;
  return format;
}

std::string LoopbackFormat::ToString() const {
  return std::to_string(width) + "x" + std::to_string(height) +
         (pixel == PictureLayout::Pixel::kYuy2 ? ":yuyv@" : ":i420@") + std::to_string(fps);
}

std::optional<LoopbackFormat> LoopbackFormat::Parse(std::string_view text) {
  LoopbackFormat format;
  // Suffixes are peeled off from the end: "640x480:i420@25" gives up 25, then i420, and leaves
  // "640x480". The order is fixed, so in "640x480@25:i420" the rate would be "25:i420" and the
  // text is refused.
  size_t at = text.find('@');
  if (at != std::string_view::npos) {
    if (!ParseU32(text.substr(at + 1), &format.fps)) return std::nullopt;
    text = text.substr(0, at);
  }
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view pixel = text.substr(colon + 1);
    if (pixel == "yuyv") {
      format.pixel = PictureLayout::Pixel::kYuy2;
    } else if (pixel == "i420") {
      format.pixel = PictureLayout::Pixel::kI420;
    } else {
      return std::nullopt;
    }
    text = text.substr(0, colon);
  }
  size_t x = text.find('x');
  if (x == std::string_view::npos || !ParseU32(text.substr(0, x), &format.width) ||
      !ParseU32(text.substr(x + 1), &format.height)) {
    return std::nullopt;
  }
  if (!SizeOk(format.width, format.height) || format.fps < 1 || format.fps > kMaxFps) {
    return std::nullopt;
  }
  return format;
}

std::optional<LoopbackFormat> LoopbackFormat::FromDevice(uint32_t fourcc, uint32_t width,
                                                         uint32_t height, uint32_t fps) {
  LoopbackFormat format;
  if (fourcc == V4L2_PIX_FMT_YUYV) {
    format.pixel = PictureLayout::Pixel::kYuy2;
  } else if (fourcc == V4L2_PIX_FMT_YUV420) {
    format.pixel = PictureLayout::Pixel::kI420;
  } else {
    return std::nullopt;
  }
  if (!SizeOk(width, height)) return std::nullopt;
  format.width = width;
  format.height = height;
  // A rate of 0 or 1000 becomes 30 instead of failing the device; the output divides by this value
  // to pace its frames, so it must not be 0.
  format.fps = fps >= 1 && fps <= kMaxFps ? fps : 30;
  return format;
}

}  // namespace zelvo::devices
