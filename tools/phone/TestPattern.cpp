#include "TestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "FrameCode.h"

namespace zelvo::phone {

namespace {

struct Yuv {
  uint8_t y, u, v;
};

// Limited-range BT.601 values.
constexpr Yuv kBlack{16, 128, 128};
constexpr Yuv kWhite{235, 128, 128};
constexpr Yuv kDarkGrey{48, 128, 128};
// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

void Fill(const Yuv420Planes& p, int x0, int y0, int x1, int y1, Yuv c) {
  x0 = std::clamp(x0, 0, p.width);
  x1 = std::clamp(x1, 0, p.width);
  y0 = std::clamp(y0, 0, p.height);
  y1 = std::clamp(y1, 0, p.height);
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) std::memset(p.y + y * p.yStride + x0, c.y, x1 - x0);
  // A chroma sample covers 2 x 2 pixels; the rectangle takes every one it touches.
  const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2;
  for (int cy = y0 / 2; cy < (y1 + 1) / 2; ++cy) {
    std::memset(p.u + cy * p.uStride + cx0, c.u, cx1 - cx0);
    std::memset(p.v + cy * p.vStride + cx0, c.v, cx1 - cx0);
  }
}

}  // namespace

void PaintTestPattern(const Yuv420Planes& p, uint64_t frameNumber, float fps) {
  const int w = p.width, h = p.height;
  const int third = h / 3, twoThirds = 2 * h / 3;
  for (int i = 0; i < 8; ++i) Fill(p, i * w / 8, 0, (i + 1) * w / 8, third, kBars[i]);
  Fill(p, 0, twoThirds, w, h, kDarkGrey);

  const uint32_t code = static_cast<uint32_t>(frameNumber % framecode::kModulus);
  for (int band = 0; band < framecode::kBands; ++band) {
    for (int column = 0; column < framecode::kBits; ++column) {
      framecode::Rect r = framecode::BlockRect(band, column, w, h);
      Fill(p, r.x0, r.y0, r.x1, r.y1,
           framecode::BlockIsWhite(code, band, column) ? kWhite : kBlack);
    }
  }

  // The bar crosses the picture in two seconds of frames, then starts again.
  const uint64_t period = std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(2.0 * fps)));
  const int barWidth = std::max(2, w / 32);
  const double phase = static_cast<double>(frameNumber % period) / static_cast<double>(period);
  const int x = static_cast<int>(phase * std::max(0, w - barWidth));
  Fill(p, x, 0, x + barWidth, third, kWhite);
  Fill(p, x, twoThirds, x + barWidth, h, kWhite);
}

}  // namespace zelvo::phone
