// The picture a virtual camera shows while no phone streams: black, a small
// looping animation above the middle and "Looking for the phone" below it.
// The animation is the GIF compiled into the library as resource 101,
// decoded once into ready-to-draw frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Canvas.h"

namespace zelvo::output {

// One whole picture of the animation.
struct IdleFrame {
  int32_t width = 0;  // the GIF's logical screen
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // B, G, R, A per pixel, top row first
  int32_t rowLength = 0;        // width × 4 bytes
  int32_t endMs = 0;            // from the start of the loop to the end of this frame
};

// Written once when the camera output opens, then only read (by the frame
// pump thread) until it closes; no lock.
struct IdleAnimation {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<IdleFrame> frames;  // in display order; end times never decrease
};

// Decodes a GIF into frames. Never null; no frames when the bytes are not a
// GIF or hold no image. Any thread.
std::unique_ptr<IdleAnimation> LoadIdleAnimation(const uint8_t* data, size_t size);

// LoadIdleAnimation of the library's resource 101; no frames when it is missing.
std::unique_ptr<IdleAnimation> LoadIdleAnimationResource();

// The frame to show `elapsedMs` after the clock's start: frame i covers the
// loop times after the end of frame i − 1 up to and including its own end.
// The first frame when the loop lasts 0 ms; −1 when there are no frames.
int ChooseIdleFrame(const IdleAnimation& animation, int32_t elapsedMs);

// The frame DrawIdleScreen shows at `nowSeconds` (the process clock); −1
// when there is no animation or it has no frames.
int IdleFrameAt(const IdleAnimation* animation, double nowSeconds);

// Rows of a surface `height` rows tall, counted from the top, that the
// animation's frames may cover: [*top, *bottom), clipped to the surface and
// empty (top == bottom) without frames. Every row outside them is the same
// in every idle picture of that size.
void IdleAnimationRows(const IdleAnimation* animation, int height, int* top, int* bottom);

// Columns of a surface `width` pixels wide, counted from the left, that the
// animation's frames may cover: [*left, *right), clipped to the surface and
// empty without frames.
void IdleAnimationColumns(const IdleAnimation* animation, int width, int* left, int* right);

// DrawIdleScreen with animation frame `frame` (−1: none).
void DrawIdleScreenFrame(platform::Canvas& surface, const IdleAnimation* animation, int frame);

// Draws the idle screen over all of `surface`: black, the frame belonging to
// `nowSeconds` (the process clock) with its top-left corner at
// (width / 2 − animation width / 2, height / 2 − 100), clipped, and the text
// in the band of 50 rows starting at the middle row. `animation` may be null.
// The thread that owns the surface (the frame pump).
void DrawIdleScreen(platform::Canvas& surface, const IdleAnimation* animation, double nowSeconds);

}  // namespace zelvo::output
