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

void PaintFrameCode(const Yuv420Planes& p, uint64_t frameNumber) {
  const uint32_t code = static_cast<uint32_t>(frameNumber % framecode::kModulus);
  for (int band = 0; band < framecode::kBands; ++band) {
    for (int column = 0; column < framecode::kBits; ++column) {
      framecode::Rect r = framecode::BlockRect(band, column, p.width, p.height);
      Fill(p, r.x0, r.y0, r.x1, r.y1,
           framecode::BlockIsWhite(code, band, column) ? kWhite : kBlack);
    }
  }
}

// A cheap integer hash (the finaliser of MurmurHash3) of a position.
inline uint32_t Hash(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// The busy scene's rows [y0, y1): tiles of 48 x 48 scene pixels, each of its
// own brightness and colour, with fine texture inside, all shifted by the
// pan offset (ox, oy); grain changes with `frame`.
void PaintScene(const Yuv420Planes& p, int y0, int y1, uint32_t ox, uint32_t oy, uint32_t frame) {
  y0 = std::clamp(y0, 0, p.height);
  y1 = std::clamp(y1, 0, p.height);
  constexpr uint32_t kTile = 48;
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = p.y + y * p.yStride;
    const uint32_t sy = static_cast<uint32_t>(y) + oy;
    for (int x = 0; x < p.width; ++x) {
      const uint32_t sx = static_cast<uint32_t>(x) + ox;
      const uint32_t tile = Hash(sx / kTile, sy / kTile);
      const uint32_t fine = Hash(sx, sy);
      // Grain: a few levels, new every frame, on one pixel in four.
      const uint32_t grain = Hash(static_cast<uint32_t>(x) ^ (frame << 16), sy) & 0x3Fu;
      int v = 40 + static_cast<int>(tile % 150u) + static_cast<int>(fine & 0x1Fu) +
              (grain < 16 ? static_cast<int>(grain & 7u) - 4 : 0);
      row[x] = static_cast<uint8_t>(std::clamp(v, 16, 235));
    }
  }
  for (int cy = y0 / 2; cy < (y1 + 1) / 2; ++cy) {
    uint8_t* u = p.u + cy * p.uStride;
    uint8_t* v = p.v + cy * p.vStride;
    const uint32_t sy = 2 * static_cast<uint32_t>(cy) + oy;
    for (int cx = 0; cx < (p.width + 1) / 2; ++cx) {
      const uint32_t sx = 2 * static_cast<uint32_t>(cx) + ox;
      const uint32_t tile = Hash(sx / kTile + 7919u, sy / kTile);
      const uint32_t fine = Hash(sx + 1u, sy + 1u);
      u[cx] = static_cast<uint8_t>(64 + (tile & 0x7Fu) + (fine & 0x0Fu));
      v[cx] = static_cast<uint8_t>(64 + ((tile >> 8) & 0x7Fu) + ((fine >> 8) & 0x0Fu));
    }
  }
}

}  // namespace

void PaintBusyPattern(const Yuv420Planes& p, uint64_t frameNumber) {
  const int third = p.height / 3, twoThirds = 2 * p.height / 3;
  // Panning by whole pixels, 5 across and 2 down a frame, as a hand-held
  // phone drifts; the scene repeats only after 2^32 pixels.
  const uint32_t ox = static_cast<uint32_t>(frameNumber * 5u);
  const uint32_t oy = static_cast<uint32_t>(frameNumber * 2u);
  const uint32_t frame = static_cast<uint32_t>(frameNumber);
  PaintScene(p, 0, third, ox, oy, frame);
  Fill(p, 0, third, p.width, twoThirds, kDarkGrey);
  PaintScene(p, twoThirds, p.height, ox, oy, frame);
  PaintFrameCode(p, frameNumber);
}

void PaintTestPattern(const Yuv420Planes& p, uint64_t frameNumber, float fps) {
  const int w = p.width, h = p.height;
  const int third = h / 3, twoThirds = 2 * h / 3;
  for (int i = 0; i < 8; ++i) Fill(p, i * w / 8, 0, (i + 1) * w / 8, third, kBars[i]);
  Fill(p, 0, twoThirds, w, h, kDarkGrey);

  PaintFrameCode(p, frameNumber);

  // The bar crosses the picture in two seconds of frames, then starts again.
  const uint64_t period = std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(2.0 * fps)));
  const int barWidth = std::max(2, w / 32);
  const double phase = static_cast<double>(frameNumber % period) / static_cast<double>(period);
  const int x = static_cast<int>(phase * std::max(0, w - barWidth));
  Fill(p, x, 0, x + barWidth, third, kWhite);
  Fill(p, x, twoThirds, x + barWidth, h, kWhite);
}

}  // namespace zelvo::phone
