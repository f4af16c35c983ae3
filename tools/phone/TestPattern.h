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

// Paints frame `frameNumber` of the busy pattern: the frame code in the
// middle third as above, and in the top and bottom thirds a coloured,
// finely textured scene that pans across the picture with a little grain
// that changes every frame, as a camera's sensor adds. It costs an encoder
// as much as a real scene does, so a stream of it reaches a phone's bitrate
// (the test pattern above compresses to a few kilobytes a picture). Any
// thread; touches only `planes`.
void PaintBusyPattern(const Yuv420Planes& planes, uint64_t frameNumber);

}  // namespace zelvo::phone
