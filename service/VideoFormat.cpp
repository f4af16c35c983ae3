/*
 * Turns the text form of a camera format into a checked value and back, and derives the frame
 * interval and frame size from that value. Parsing splits the text at its separators, reads each
 * part strictly and only then applies the ranges, so a format obtained this way has sides within
 * the limits below.
 */
#include "VideoFormat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace zelvo::devices {
namespace {

constexpr int32_t kMaxSide = 16384;
constexpr double kMaxFps = 1000.0;

template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && at == end;
}

}  // namespace

uint32_t VideoFormat::Interval() const {
  if (fps <= 0) return 0;
  // 30 fps gives 333,333, that is, a thirtieth of a second in units of 100 ns.
  return static_cast<uint32_t>(std::lround(10000000.0 / fps));
}

uint64_t VideoFormat::FrameBytes() const {
  // Widened to 64 bits before the sign is dropped and the product taken; 640x-480 in RGB24 gives
  // 640 × 480 × 3 = 921,600.
  uint64_t rows = static_cast<uint64_t>(std::llabs(static_cast<int64_t>(height)));
  return static_cast<uint64_t>(width) * rows * (pixel == kPixelYuy2 ? 2 : 3);
}

std::string VideoFormat::ToString() const {
  std::ostringstream out;
  out << width << 'x' << height << ':' << PixelName() << ':' << fps;
  return out.str();
}

std::optional<VideoFormat> VideoFormat::Parse(std::string_view text) {
  size_t x = text.find('x');
  size_t colon = text.find(':');
  // With no first colon the second counts as missing too, so the test below need only look at
  // colon2.
  size_t colon2 = colon == std::string_view::npos ? colon : text.find(':', colon + 1);
  if (x == std::string_view::npos || colon2 == std::string_view::npos || x > colon) {
    return std::nullopt;
  }
  VideoFormat f;
  std::string_view pixel = text.substr(colon + 1, colon2 - colon - 1);
  if (pixel == "rgb24") {
    f.pixel = kPixelRgb24;
  } else if (pixel == "yuy2") {
    f.pixel = kPixelYuy2;
  } else {
    return std::nullopt;
  }
  if (!ParseNumber(text.substr(0, x), &f.width) ||
      !ParseNumber(text.substr(x + 1, colon - x - 1), &f.height) ||
      !ParseNumber(text.substr(colon2 + 1), &f.fps)) {
    return std::nullopt;
  }
  if (f.width < 1 || f.width > kMaxSide || f.height == 0 || f.height > kMaxSide ||
      f.height < -kMaxSide || (f.height < 0 && f.pixel != kPixelRgb24)) {
    return std::nullopt;
  }
  // Written as a negated range so that NaN, which from_chars can read, is refused as well.
  if (!(f.fps >= 0 && f.fps <= kMaxFps)) return std::nullopt;
  return f;
}

}  // namespace zelvo::devices
