// Pictures for preview tests: fills the preview hand-off as the frame
// producer does, and reads pixels back from a preview surface.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "output/PreviewHandoff.h"
#include "zelvo/engine.h"

namespace zelvo::test {

// A pixel as a 32-bit number: B in the low byte, then G, R, A.
using PixelFn = std::function<uint32_t(int32_t x, int32_t y)>;

// Opaque, and says where it came from: x in bits 0..11, y in bits 12..23.
inline uint32_t PositionPixel(int32_t x, int32_t y) {
  return 0xFF000000u | (static_cast<uint32_t>(y & 0xFFF) << 12) | static_cast<uint32_t>(x & 0xFFF);
}
inline int32_t PixelX(uint32_t pixel) {
  return static_cast<int32_t>(pixel & 0xFFF);
}
inline int32_t PixelY(uint32_t pixel) {
  return static_cast<int32_t>((pixel >> 12) & 0xFFF);
}

// Writes a width × height picture into a slot of the hand-off and publishes
// it, as the producer does; false (nothing written) when no slot is free.
inline bool Offer(output::PreviewHandoff& handoff, int32_t width, int32_t height,
                  const PixelFn& pixel) {
  output::PreviewHandoff::Picture slot = handoff.Claim(width, height);
  if (!slot) return false;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint32_t p = pixel(x, y);
      std::memcpy(slot.pixels + (static_cast<size_t>(y) * width + x) * 4, &p, 4);
    }
  }
  handoff.Publish(slot);
  return true;
}

// Offer for a test that knows a slot is free.
inline void Publish(output::PreviewHandoff& handoff, int32_t width, int32_t height,
                    const PixelFn& pixel) {
  if (!Offer(handoff, width, height, pixel)) {
    ADD_FAILURE() << "no free preview slot for " << width << " x " << height;
  }
}

inline uint32_t SurfacePixel(const PreviewSurface& surface, uint32_t x, uint32_t y) {
  uint32_t p = 0;
  std::memcpy(&p, surface.pixels + static_cast<size_t>(y) * surface.pitch + size_t{x} * 4, 4);
  return p;
}

}  // namespace zelvo::test
