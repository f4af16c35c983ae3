// A drawing surface in the manner of a 24-bit DIB section: B, G, R bytes per
// pixel, rows padded to a multiple of 4 bytes, stored top row first when the
// surface is made with a negative height and bottom row first otherwise.
// Coordinates given to the drawing calls are always counted from the top row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// windows.h makes DrawText a macro for its A/W pair; here it is a plain
// name, whichever headers came first.
#ifdef DrawText
#undef DrawText
#endif

namespace zelvo::platform {

struct Rect {
  int left, top, right, bottom;  // right and bottom are exclusive
};

class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;    // rows, always positive
  virtual bool TopDown() const = 0;  // true: row 0 in memory is the top row
  virtual int Stride() const = 0;    // bytes from one stored row to the next
  virtual uint8_t* Pixels() = 0;     // first stored row
  // Fills the rectangle (clipped) with one colour.
  virtual void Fill(const Rect& rect, uint8_t red, uint8_t green, uint8_t blue) = 0;
  // Copies a 32-bit B, G, R, x bitmap (top row first, `stride` bytes apart)
  // with its top-left corner at (x, y), clipped to the surface.
  virtual void Blit32(int x, int y, int width, int height, const uint8_t* pixels, int stride) = 0;
  // Draws one line of UTF-8 text in the default user-interface font, centred
  // across `rect` with the line's top at rect.top, clipped to `rect`.
  // False when no font is available (the surface is then unchanged).
  virtual bool DrawText(const Rect& rect, const std::string& utf8, uint8_t red, uint8_t green,
                        uint8_t blue) = 0;
};

// A surface as a DIB header would describe it: `height` < 0 top-down, > 0
// bottom-up. Null when width or height is 0 or the memory cannot be had.
std::unique_ptr<Canvas> CreateCanvas(int width, int height);

}  // namespace zelvo::platform
