// The moving test pattern that zelvo-phone encodes: colour bars in the top
// third, the frame code (FrameCode.h) in the middle third, and a white bar
// that sweeps across the top and bottom thirds every two seconds so a person
// sees motion. Painted as 8-bit YUV 4:2:0 (limited range).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::phone {

struct Yuv420Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  ptrdiff_t yStride, uStride, vStride;
  int width, height;  // of the luminance plane; chroma is half of each, rounded up
};

// Paints frame `frameNumber` of a stream at `fps` frames per second. Any
// thread; touches only `planes`.
void PaintTestPattern(const Yuv420Planes& planes, uint64_t frameNumber, float fps);

}  // namespace zelvo::phone
