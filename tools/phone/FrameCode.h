// The frame number that zelvo-phone paints into every picture of its test
// pattern, and the reader that gets it back from a grabbed camera frame.
//
// The middle third of the picture (rows height/3 to 2*height/3) is cut into
// three bands of equal height and each band into 16 columns of equal width
// across the whole picture. Column 0 holds bit 15 of the frame number, column
// 15 bit 0. The top and bottom bands paint a 1 bit white and a 0 bit black;
// the middle band paints the complement. All positions are fractions of the
// picture size, so the code survives scaling to any size (the aspect ratio
// need not be kept), and the bands are symmetric, so a picture stored bottom
// row first reads the same. The blocks are grey, so RGB, BGR and YUV
// luminance all read alike.
//
// Header-only and free of dependencies, so tests of any component can use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvo::phone::framecode {

inline constexpr int kBits = 16;
inline constexpr int kBands = 3;
// Frame numbers are carried modulo this.
inline constexpr uint32_t kModulus = 1u << kBits;
// The smallest picture whose blocks are at least two pixels wide and tall.
inline constexpr int kMinWidth = 2 * kBits;
inline constexpr int kMinHeight = 6 * kBands;

struct Rect {
  int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
};

// Where block (band, column) lies in a width x height picture.
constexpr Rect BlockRect(int band, int column, int width, int height) {
  const int top = height / 3;
  const int bottom = 2 * height / 3;
  const int span = bottom - top;
  return {column * width / kBits, top + band * span / kBands, (column + 1) * width / kBits,
          top + (band + 1) * span / kBands};
}

// Whether block (band, column) is white for frame number `number`.
constexpr bool BlockIsWhite(uint32_t number, int band, int column) {
  const bool bit = (number >> (kBits - 1 - column)) & 1u;
  return band == 1 ? !bit : bit;
}

// The frame number (0 .. kModulus - 1) read through `luma(x, y)`, which gives
// the brightness 0..255 of a pixel; -1 when the picture does not carry a
// clean code. Each block is judged by the mean of its central half, which
// scaling and compression leave clean, and must be clearly dark (below 85) or
// clearly bright (above 170); the three bands must agree.
template <typename LumaAt>
int ReadFrameCode(int width, int height, LumaAt&& luma) {
  if (width < kMinWidth || height < kMinHeight) return -1;
  uint32_t bands[kBands] = {};
  for (int band = 0; band < kBands; ++band) {
    for (int column = 0; column < kBits; ++column) {
      const Rect r = BlockRect(band, column, width, height);
      const int w = r.x1 - r.x0, h = r.y1 - r.y0;
      const int x0 = r.x0 + w / 4, x1 = std::max(x0 + 1, r.x1 - w / 4);
      const int y0 = r.y0 + h / 4, y1 = std::max(y0 + 1, r.y1 - h / 4);
      // At most 8 x 8 samples per block keep large pictures cheap.
      const int dx = std::max(1, (x1 - x0) / 8), dy = std::max(1, (y1 - y0) / 8);
      long sum = 0, count = 0;
      for (int y = y0; y < y1; y += dy) {
        for (int x = x0; x < x1; x += dx) {
          sum += luma(x, y);
          ++count;
        }
      }
      const long mean = sum / count;
      if (mean > 85 && mean < 170) return -1;
      bands[band] = bands[band] << 1 | (mean >= 170 ? 1u : 0u);
    }
  }
  const uint32_t mask = kModulus - 1;
  if (bands[0] != bands[2] || bands[1] != (~bands[0] & mask)) return -1;
  return static_cast<int>(bands[0]);
}

// RGB24 (or BGR24) pixels, row 0 at `pixels`, `stride` bytes from one row to
// the next (negative for a picture stored bottom row first).
inline int ReadFrameCodeRgb24(const uint8_t* pixels, int width, int height, ptrdiff_t stride) {
  return ReadFrameCode(width, height, [&](int x, int y) {
    const uint8_t* p = pixels + y * stride + 3 * static_cast<ptrdiff_t>(x);
    return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
  });
}

// RGB24 rows, top to bottom, each `width` pixels long.
inline int ReadFrameCode(std::span<const uint8_t* const> rows, int width) {
  return ReadFrameCode(width, static_cast<int>(rows.size()), [&](int x, int y) {
    const uint8_t* p = rows[static_cast<size_t>(y)] + 3 * static_cast<ptrdiff_t>(x);
    return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
  });
}

// YUY2 (Y0 U Y1 V) pixels; the limited-range luminance (16..235) is judged
// by the same thresholds.
inline int ReadFrameCodeYuy2(const uint8_t* pixels, int width, int height, ptrdiff_t stride) {
  return ReadFrameCode(width, height, [&](int x, int y) {
    return static_cast<int>(pixels[y * stride + 2 * static_cast<ptrdiff_t>(x)]);
  });
}

}  // namespace zelvo::phone::framecode
