// The drawing surface on Windows, for real under Wine's GDI: a 24-bit DIB
// section with rectangle fills, bitmap copies and DrawTextW; the idle screen
// drawn on it against the picture the Linux canvas draws; the idle animation
// as the module's RCDATA resource 101.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "output/IdleScreen.h"
#include "platform/Canvas.h"
#include "platform/Resources.h"

namespace zelvo::platform {
namespace {

using Bgr = std::array<uint8_t, 3>;
constexpr Bgr kBlack = {0, 0, 0};

// The source tree as this Windows program sees it (Wine's Z: is the Unix root).
std::string SourceFile(const std::string& relative) {
  return std::string("Z:") + ZELVO_SOURCE_DIR + "/" + relative;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return bytes;
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

// B, G, R of the pixel at (x, y), y counted from the top row.
Bgr At(Canvas& canvas, int x, int y) {
  int stored = canvas.TopDown() ? y : canvas.Height() - 1 - y;
  const uint8_t* p = canvas.Pixels() + static_cast<ptrdiff_t>(stored) * canvas.Stride() + 3 * x;
  return {p[0], p[1], p[2]};
}

int Brightness(const Bgr& p) {
  return std::max({p[0], p[1], p[2]});
}

TEST(GdiCanvas, StoresRowsAsTheBitmapHeaderSays) {
  struct Case {
    int width, height;
    bool topDown;
    int stride;
  };
  for (const Case& c : {Case{640, -480, true, 1920}, Case{640, 480, false, 1920},
                        Case{5, 3, false, 16}, Case{1, -1, true, 4}, Case{3, -2, true, 12}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto canvas = CreateCanvas(c.width, c.height);
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->Width(), c.width);
    EXPECT_EQ(canvas->Height(), std::abs(c.height));
    EXPECT_EQ(canvas->TopDown(), c.topDown);
    EXPECT_EQ(canvas->Stride(), c.stride);
    // A fresh surface is black.
    const uint8_t* pixels = canvas->Pixels();
    EXPECT_TRUE(std::all_of(pixels, pixels + c.stride * std::abs(c.height),
                            [](uint8_t b) { return b == 0; }));
    // Row 0 of the drawing calls is the top row, whichever way rows are stored.
    canvas->Fill({0, 0, c.width, 1}, 10, 20, 30);
    const uint8_t* top = canvas->Pixels() + (c.topDown ? 0 : (std::abs(c.height) - 1) * c.stride);
    EXPECT_EQ(top[0], 30);
    EXPECT_EQ(top[1], 20);
    EXPECT_EQ(top[2], 10);
  }
  for (std::pair<int, int> refused : {std::pair{0, 10}, {-4, 10}, {10, 0}, {100000, 100000}}) {
    EXPECT_EQ(CreateCanvas(refused.first, refused.second), nullptr)
        << refused.first << "x" << refused.second;
  }
}

TEST(GdiCanvas, FillsAndCopiesClippedToTheSurface) {
  // A 6 x 4 bitmap whose pixels say where they came from: B = x, G = y, R = 0x80.
  constexpr int kW = 6, kH = 4;
  struct Case {
    const char* name;
    int x, y;
    int stride;  // bytes from one source row to the next
  };
  const Case cases[] = {
      {"inside", 2, 1, kW * 4},
      {"off the top left", -3, -2, kW * 4},
      {"off the bottom right", 7, 5, kW * 4},
      {"wider rows than the picture", 1, 2, kW * 4 + 8},
      {"rows of no whole pixel count", 0, 0, kW * 4 + 2},
      {"far outside", -100000, 3, kW * 4},
  };
  for (int height : {-7, 7}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (height < 0 ? " top-down" : " bottom-up"));
      std::vector<uint8_t> source(static_cast<size_t>(c.stride) * kH, 0xEE);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          uint8_t* p = &source[static_cast<size_t>(y) * c.stride + x * 4];
          p[0] = static_cast<uint8_t>(x);
          p[1] = static_cast<uint8_t>(y);
          p[2] = 0x80;
          p[3] = 0x11;  // alpha is ignored
        }
      }
      auto canvas = CreateCanvas(9, height);
      ASSERT_NE(canvas, nullptr);
      canvas->Fill({-5, -5, 100, 100}, 1, 2, 3);    // clipped to the whole surface
      canvas->Fill({8, 6, 12, 12}, 200, 150, 100);  // only (8, 6) is inside
      canvas->Blit32(c.x, c.y, kW, kH, source.data(), c.stride);
      for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 9; ++x) {
          Bgr want = {3, 2, 1};
          if (x == 8 && y == 6) want = {100, 150, 200};
          int sx = x - c.x, sy = y - c.y;
          if (sx >= 0 && sx < kW && sy >= 0 && sy < kH) {
            want = {static_cast<uint8_t>(sx), static_cast<uint8_t>(sy), 0x80};
          }
          ASSERT_EQ(At(*canvas, x, y), want) << "at " << x << "," << y;
        }
      }
    }
  }
}

TEST(GdiCanvas, DrawsOneCentredLineClippedToItsRectangle) {
  auto canvas = CreateCanvas(200, -60);
  ASSERT_NE(canvas, nullptr);
  ASSERT_TRUE(canvas->DrawText({0, 20, 200, 34}, "Looking for the phone", 250, 250, 250));
  int left = 200, right = -1, top = 60, bottom = -1, brightest = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      int b = Brightness(At(*canvas, x, y));
      brightest = std::max(brightest, b);
      if (b < 64) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  EXPECT_GE(top, 20) << "nothing above the rectangle";
  EXPECT_LT(bottom, 34) << "nothing below it";
  EXPECT_LE(top, 24) << "the line's top at the rectangle's top";
  EXPECT_GT(right - left, 60) << "21 characters in an 11-pixel font";
  EXPECT_LT(right - left, 160);
  EXPECT_NEAR((left + right) / 2.0, 100.0, 4.0) << "centred";
  EXPECT_GE(brightest, 200);
  EXPECT_LE(brightest, 250) << "in the text colour";
  EXPECT_TRUE(canvas->DrawText({0, 0, 10, 10}, "", 250, 250, 250));
}

TEST(WindowsResources, TheIdleAnimationIsRcdataResource101) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(FindResource(kIdleAnimationResource, &data, &size));
  std::vector<uint8_t> file = ReadFile(SourceFile("assets/idle-animation.gif"));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), file);
  EXPECT_FALSE(FindResource(102, &data, &size));
  EXPECT_FALSE(FindResource(0, &data, &size));
}

// The idle screen at 160 x 120 as the Linux canvas draws it (frame 0, top
// row first): the tests of the Linux canvas keep this file up to date.
constexpr int kRefWidth = 160, kRefHeight = 120;
constexpr const char* kReference = "tests/data/idle/idle-160x120-frame0.bgr";

struct Ink {
  int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
  int brightest = 0;
};

template <typename Pixel>
Ink InkOf(int firstRow, int lastRow, int width, Pixel pixel) {
  Ink ink;
  for (int y = firstRow; y < lastRow; ++y) {
    for (int x = 0; x < width; ++x) {
      int b = Brightness(pixel(x, y));
      ink.brightest = std::max(ink.brightest, b);
      if (b < 64) continue;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
    }
  }
  return ink;
}

TEST(GdiIdleScreen, MatchesTheLinuxCanvasWithinTheFontsDifference) {
  std::vector<uint8_t> reference = ReadFile(SourceFile(kReference));
  ASSERT_EQ(reference.size(), static_cast<size_t>(kRefWidth) * kRefHeight * 3);
  auto refAt = [&](int x, int y) {
    const uint8_t* p = &reference[(static_cast<size_t>(y) * kRefWidth + x) * 3];
    return Bgr{p[0], p[1], p[2]};
  };
  auto animation = output::LoadIdleAnimationResource();
  ASSERT_EQ(animation->frames.size(), 17u);
  auto canvas = CreateCanvas(kRefWidth, -kRefHeight);
  ASSERT_NE(canvas, nullptr);
  output::DrawIdleScreenFrame(*canvas, animation.get(), 0);

  // Black and the animation (its top 40 rows above the picture) are copies:
  // equal to the byte. The text band is the fonts' own: the Linux canvas
  // draws DejaVu Sans, Windows its user-interface font.
  const int half = kRefHeight / 2;
  int differing = 0;
  for (int y = 0; y < kRefHeight; ++y) {
    if (y >= half && y < half + 50) continue;
    for (int x = 0; x < kRefWidth; ++x) differing += At(*canvas, x, y) != refAt(x, y);
  }
  EXPECT_EQ(differing, 0);
  EXPECT_NE(At(*canvas, kRefWidth / 2, 20), kBlack) << "the animation shows";

  Ink linux = InkOf(half, half + 50, kRefWidth, refAt);
  Ink windows = InkOf(half, half + 50, kRefWidth, [&](int x, int y) { return At(*canvas, x, y); });
  // What the fonts decide is left open: the glyphs' widths (the text's
  // extent and its amount of ink follow whichever font Wine finds). What
  // the canvas decides is checked: the band is there, at the size asked
  // for, in the same rows, centred.
  ASSERT_GE(linux.right, 0);
  ASSERT_GE(windows.right, 0) << "the text is drawn";
  EXPECT_NEAR(windows.top, linux.top, 3);
  EXPECT_NEAR(windows.bottom, linux.bottom, 3);
  EXPECT_NEAR((windows.left + windows.right) / 2.0, (linux.left + linux.right) / 2.0, 3.0);
  const int linuxWidth = linux.right - linux.left, windowsWidth = windows.right - windows.left;
  EXPECT_GT(windowsWidth, linuxWidth / 2) << "the whole text, not a part of it";
  EXPECT_LT(windowsWidth, linuxWidth * 2);
  EXPECT_NEAR(windows.brightest, linux.brightest, 50);
}

TEST(GdiIdleScreen, PlacesTheAnimationAboveTheMiddleAtEverySizeAndRowOrder) {
  auto animation = output::LoadIdleAnimationResource();
  ASSERT_EQ(animation->frames.size(), 17u);
  struct Case {
    int width, height;  // a negative height: top row first
    int frame;
  };
  // 640 x 480: columns 254 to 385, rows 140 to 225, text from row 240.
  // 320 x 240: the animation's top at row 20, the text from row 120.
  // Height 120: the animation starts at row -40; only its lower rows show.
  for (const Case& c : {Case{640, -480, 0}, Case{640, 480, 9}, Case{320, 240, 16},
                        Case{320, -240, 3}, Case{100, -120, 5}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " frame " +
                 std::to_string(c.frame));
    auto canvas = CreateCanvas(c.width, c.height);
    ASSERT_NE(canvas, nullptr);
    output::DrawIdleScreenFrame(*canvas, animation.get(), c.frame);
    const output::IdleFrame& frame = animation->frames[static_cast<size_t>(c.frame)];
    const int rows = std::abs(c.height), half = rows / 2;
    const int left = c.width / 2 - animation->width / 2, top = half - 100;
    int wrong = 0;
    for (int y = 0; y < half; ++y) {
      for (int x = 0; x < c.width; ++x) {
        Bgr want = kBlack;
        int fx = x - left, fy = y - top;
        if (fx >= 0 && fx < frame.width && fy >= 0 && fy < frame.height) {
          const uint8_t* p = &frame.pixels[static_cast<size_t>(fy) * frame.rowLength + fx * 4];
          want = {p[0], p[1], p[2]};
        }
        wrong += At(*canvas, x, y) != want;
      }
    }
    EXPECT_EQ(wrong, 0);
    Ink text = InkOf(half, rows, c.width, [&](int x, int y) { return At(*canvas, x, y); });
    ASSERT_GE(text.right, 0) << "the text is drawn";
    EXPECT_LE(text.top, half + 4) << "its top at the middle row";
    EXPECT_LT(text.bottom, half + 50);
    EXPECT_NEAR((text.left + text.right) / 2.0, c.width / 2.0, 3.0);
  }
}

}  // namespace
}  // namespace zelvo::platform
