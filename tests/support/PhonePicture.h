// The pictures the phone simulator paints, rebuilt in a test process from
// the simulator's own pattern code (tools/phone/TestPattern.cpp, linked into
// this helper), and the measures that compare them with what a program
// reading the virtual camera received. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvo::test {

// Planar YUV 4:2:0, limited range. Rows are `yStride` (luma) and
// `cStride` (chroma) bytes apart, and every plane has spare bytes after its
// last row, as libavutil's own pictures do: libswscale reads whole groups of
// pixels past a row's end.
struct Yuv420Picture {
  int width = 0, height = 0;
  int yStride = 0, cStride = 0;
  std::vector<uint8_t> y, u, v;
};

// The simulator's source picture of frame `frameNumber` of a stream at
// `fps`, exactly as it hands it to its encoder.
Yuv420Picture PhoneSourcePicture(int width, int height, uint64_t frameNumber, float fps);

// The same for the busy pattern of `zelvo-phone --bitrate`.
Yuv420Picture PhoneBusyPicture(int width, int height, uint64_t frameNumber);

// `picture` in a camera format, converted with libswscale at its own size:
// packed B, G, R rows, top row first (`yuy2` false), or Y0 U Y1 V (`yuy2`
// true). Empty when the conversion cannot be set up.
std::vector<uint8_t> ToCameraPixels(const Yuv420Picture& picture, bool yuy2);

// The frame number a camera frame carries in its frame code (modulo
// 65536), or -1 when it carries no clean code. `pixels` as ToCameraPixels
// gives them.
int ReadPhoneFrameNumber(const uint8_t* pixels, int width, int height, bool yuy2);

// Peak signal-to-noise ratio of two byte arrays of equal length, in dB;
// infinity when they are equal, 0 when the lengths differ or are zero.
double Psnr(const uint8_t* a, const uint8_t* b, size_t length);

}  // namespace zelvo::test
