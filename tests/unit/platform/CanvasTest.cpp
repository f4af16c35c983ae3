/*
 * Checks a 24-bit drawing surface by looking at its stored bytes: its layout, clipped fills,
 * 32-bit blits and anti-aliased text. The tests address pixels from the top left and read them
 * back through one helper that undoes the row order, so the same expectation serves top-down
 * surfaces (negative height) and bottom-up ones (positive height). Geometry, fill, blit and
 * caption tests are parameterised over that sign. Text is judged by the box and brightness of its
 * changed pixels, or by comparing whole pictures. Drawing without fonts needs a process of its
 * own: one test writes a font configuration and runs this binary again, and the test it selects
 * there skips itself in an ordinary run.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "platform/Canvas.h"
#include "support/TestEnvironment.h"

namespace zelvo::platform {
namespace {

using Colour = std::array<uint8_t, 3>;  // B, G, R as stored

// Only the presence of this variable is tested, not its value. WithoutAnyFont sets it for the run
// it starts.
constexpr const char* kNoFontVariable = "ZELVO_TEST_CANVAS_NO_FONT";
const std::string kIdleText = "Looking for the phone";

// The pixel at (x, y) counted from the top, read straight from the memory
// layout of a 24-bit DIB: row order by the sign of the height, 3 bytes a pixel.
Colour PixelAt(Canvas& canvas, int x, int y) {
  // On a bottom-up surface of 5 rows, y = 0 gives stored row 4 and y = 4 gives stored row 0.
  int stored = canvas.TopDown() ? y : canvas.Height() - 1 - y;
  const uint8_t* p = canvas.Pixels() + stored * canvas.Stride() + x * 3;
  return {p[0], p[1], p[2]};
}

// Every pixel, top row first.
std::vector<Colour> Picture(Canvas& canvas) {
  // Pictures of surfaces with opposite row orders can be compared directly, since PixelAt has
  // already undone the order. Padding bytes are left out, so PaddingIsZero has to check those.
  std::vector<Colour> out;
  for (int y = 0; y < canvas.Height(); ++y) {
    for (int x = 0; x < canvas.Width(); ++x) out.push_back(PixelAt(canvas, x, y));
  }
  return out;
}

// The bytes past each row's pixels, which belong to no pixel.
bool PaddingIsZero(Canvas& canvas) {
  // Rows are taken in stored order, which makes no difference here. At width 6 the stride is 20,
  // so bytes 18 and 19 of each row are checked; at width 640 the pixels fill all 1920 bytes and
  // the inner loop has nothing to do.
  for (int row = 0; row < canvas.Height(); ++row) {
    for (int b = canvas.Width() * 3; b < canvas.Stride(); ++b) {
      if (canvas.Pixels()[row * canvas.Stride() + b] != 0) return false;
    }
  }
  return true;
}

// Left and top belong to the rectangle, right and bottom do not. An inverted rectangle such as {4,
// 4, 1, 1} therefore holds no pixel: no x is both at least 4 and below 1.
bool Inside(const Rect& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// `height` is the signed argument to CreateCanvas and `rows` the positive count expected from
// Height(). `stride` is width * 3 rounded up to a multiple of 4: 638 * 3 = 1914 becomes 1916.
struct GeometryCase {
  int width, height;
  int stride;
  bool topDown;
  int rows;
};

class CanvasGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(CanvasGeometry, IsLaidOutLikeADibSection) {
  const GeometryCase& c = GetParam();
  auto canvas = CreateCanvas(c.width, c.height);
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->Width(), c.width);
  EXPECT_EQ(canvas->Height(), c.rows);
  EXPECT_EQ(canvas->Stride(), c.stride);
  EXPECT_EQ(canvas->TopDown(), c.topDown);
  for (const Colour& pixel : Picture(*canvas)) ASSERT_EQ(pixel, (Colour{0, 0, 0}));

  // The top row, in red, is the first stored row only when top-down.
  canvas->Fill({0, 0, c.width, 1}, 255, 0, 0);
  // Byte offset of the visible top row. For the 3 x 5 bottom-up case it is 4 * 12 = 48, the last
  // stored row.
  size_t topRow = c.topDown ? 0 : static_cast<size_t>(c.rows - 1) * c.stride;
  for (int x = 0; x < c.width; ++x) {
    EXPECT_EQ(canvas->Pixels()[topRow + x * 3 + 0], 0);    // blue
    EXPECT_EQ(canvas->Pixels()[topRow + x * 3 + 1], 0);    // green
    EXPECT_EQ(canvas->Pixels()[topRow + x * 3 + 2], 255);  // red
  }
  // With a single row both ends are the same row, which has just been painted red, so the check
  // only holds for two rows or more.
  if (c.rows > 1) {
    size_t otherEnd = c.topDown ? static_cast<size_t>(c.rows - 1) * c.stride : 0;
    EXPECT_EQ(canvas->Pixels()[otherEnd + 2], 0);
  }
  // All three channels are non-zero, so a fill that ran on into the padding would leave a mark
  // there.
  canvas->Fill({0, 0, c.width, c.rows}, 1, 2, 3);
  EXPECT_TRUE(PaddingIsZero(*canvas));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CanvasGeometry,
                         ::testing::Values(GeometryCase{640, -480, 1920, true, 480},
                                           GeometryCase{640, 480, 1920, false, 480},
                                           GeometryCase{638, -480, 1916, true, 480},
                                           GeometryCase{638, 4, 1916, false, 4},
                                           GeometryCase{1, 1, 4, false, 1},
                                           GeometryCase{1, -1, 4, true, 1},
                                           GeometryCase{2, -3, 8, true, 3},
                                           GeometryCase{3, 5, 12, false, 5}));

TEST(CanvasTest, RefusesEmptyAndOversizedSurfaces) {
  EXPECT_EQ(CreateCanvas(0, 10), nullptr);
  EXPECT_EQ(CreateCanvas(10, 0), nullptr);
  EXPECT_EQ(CreateCanvas(0, 0), nullptr);
  // Only the height may be negative, where the sign selects the row order; a negative width has no
  // such meaning and is refused.
  EXPECT_EQ(CreateCanvas(-10, 10), nullptr);
  // 64 MiB of pixel bytes at most: 4096 x 5461 x 3 fits, 4096 x 5462 x 3 does not.
  EXPECT_NE(CreateCanvas(4096, -5461), nullptr);
  // A row takes 12288 bytes, so 5461 rows need 67104768 of the 67108864 allowed and 5462 need
  // 67117056. The limit holds for both signs of the height.
  EXPECT_EQ(CreateCanvas(4096, -5462), nullptr);
  EXPECT_EQ(CreateCanvas(4096, 5462), nullptr);
  // INT_MIN has no positive counterpart in an int, so the row count cannot be had by plain
  // negation.
  EXPECT_EQ(CreateCanvas(INT_MAX, INT_MIN), nullptr);
  EXPECT_EQ(CreateCanvas(1, INT_MIN), nullptr);
}

// The label becomes part of the generated test name, so it may hold only letters, digits and
// underscores and must be unique within its list.
struct ClipCase {
  const char* label;
  Rect rect;
};

class CanvasClipping : public ::testing::TestWithParam<std::tuple<ClipCase, int>> {};

TEST_P(CanvasClipping, FillTouchesOnlyTheRectangleWithinTheSurface) {
  const auto& [c, height] = GetParam();
  auto canvas = CreateCanvas(6, height);  // 18 bytes of pixels a row, 2 of padding
  ASSERT_NE(canvas, nullptr);
  // Fill takes red, green, blue while Colour holds blue, green, red: 10, 20, 30 is read back as
  // {30, 20, 10}.
  canvas->Fill(c.rect, 10, 20, 30);
  for (int y = 0; y < canvas->Height(); ++y) {
    for (int x = 0; x < canvas->Width(); ++x) {
      Colour expected = Inside(c.rect, x, y) ? Colour{30, 20, 10} : Colour{0, 0, 0};
      ASSERT_EQ(PixelAt(*canvas, x, y), expected) << c.label << " at " << x << "," << y;
    }
  }
  EXPECT_TRUE(PaddingIsZero(*canvas));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, CanvasClipping,
    ::testing::Combine(::testing::Values(ClipCase{"Inside", {1, 1, 3, 4}},
                                         ClipCase{"PastLeft", {-5, 1, 2, 3}},
                                         ClipCase{"PastTop", {1, -9, 4, 2}},
                                         ClipCase{"PastRight", {4, 0, 99, 2}},
                                         ClipCase{"PastBottom", {0, 3, 2, 50}},
                                         ClipCase{"Everything", {-100, -100, 100, 100}},
                                         ClipCase{"OutsideLeft", {-9, 0, 0, 5}},
                                         ClipCase{"OutsideBelow", {0, 5, 6, 9}},
                                         ClipCase{"Inverted", {4, 4, 1, 1}},
                                         ClipCase{"Huge", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}}),
                       ::testing::Values(-5, 5)),
    [](const auto& p) {
      // The sign of the height completes the name, as in "InsideTopDown"; without it both heights
      // would give the same name, which gtest rejects.
      return std::string(std::get<0>(p.param).label) +
             (std::get<1>(p.param) < 0 ? "TopDown" : "BottomUp");
    });

// x and y say where the source's top-left pixel lands on the surface; either may lie outside it.
struct BlitCase {
  const char* label;
  int x, y;
};

class CanvasBlit : public ::testing::TestWithParam<std::tuple<BlitCase, int>> {};

TEST_P(CanvasBlit, CopiesTheVisiblePartAndIgnoresAlpha) {
  const auto& [c, height] = GetParam();
  // The stride is 24 bytes for 16 bytes of pixels. The spare 8 keep the value 0x77, so a copy that
  // took rows to be tightly packed would show wrong colours from the second row on.
  constexpr int kW = 4, kH = 3, kStride = kW * 4 + 8;  // source rows with spare bytes
  std::vector<uint8_t> source(kStride * kH, 0x77);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &source[y * kStride + x * 4];
      // Each source pixel gets its own colour, so a shifted or swapped copy is noticed. The
      // largest value is 200 + 20 + 3 = 223, which fits a byte.
      p[0] = static_cast<uint8_t>(10 * y + x);        // blue
      p[1] = static_cast<uint8_t>(100 + 10 * y + x);  // green
      p[2] = static_cast<uint8_t>(200 + 10 * y + x);  // red
      p[3] = 0xEE;                                    // alpha: never copied
    }
  }
  auto canvas = CreateCanvas(6, height);
  ASSERT_NE(canvas, nullptr);
  // A background of 1s tells untouched pixels apart from both a cleared surface and the source,
  // whose green starts at 100.
  canvas->Fill({0, 0, 6, 5}, 1, 1, 1);
  canvas->Blit32(c.x, c.y, kW, kH, source.data(), kStride);
  for (int y = 0; y < canvas->Height(); ++y) {
    for (int x = 0; x < canvas->Width(); ++x) {
      // The subtraction is done in 64 bits because the FarAway case would overflow an int: 4 -
      // (INT_MIN + 1) is 2147483651.
      long long sx = static_cast<long long>(x) - c.x, sy = static_cast<long long>(y) - c.y;
      Colour expected{1, 1, 1};
      if (sx >= 0 && sx < kW && sy >= 0 && sy < kH) {
        const uint8_t* p = &source[sy * kStride + sx * 4];
        expected = {p[0], p[1], p[2]};
      }
      ASSERT_EQ(PixelAt(*canvas, x, y), expected) << c.label << " at " << x << "," << y;
    }
  }
  EXPECT_TRUE(PaddingIsZero(*canvas));
}

// The corner cases leave a single pixel visible: at (-3, -2) source pixel (3, 2) lands on (0, 0),
// and at (5, 4) source pixel (0, 0) lands on the last one. FarAway makes x + width overflow an int
// if it is computed carelessly.
INSTANTIATE_TEST_SUITE_P(
    Positions, CanvasBlit,
    ::testing::Combine(
        ::testing::Values(BlitCase{"Inside", 1, 1}, BlitCase{"PastLeft", -2, 0},
                          BlitCase{"PastTop", 2, -2}, BlitCase{"PastRight", 4, 1},
                          BlitCase{"PastBottom", 0, 3}, BlitCase{"PastTopLeft", -3, -2},
                          BlitCase{"PastBottomRight", 5, 4}, BlitCase{"OutsideLeft", -4, 0},
                          BlitCase{"OutsideRight", 6, 0}, BlitCase{"OutsideBelow", 0, 5},
                          BlitCase{"FarAway", INT_MAX - 1, INT_MIN + 1}),
        ::testing::Values(-5, 5)),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).label) +
             (std::get<1>(p.param) < 0 ? "TopDown" : "BottomUp");
    });

TEST(CanvasTest, BlitOfNothingChangesNothing) {
  auto canvas = CreateCanvas(4, 4);
  uint8_t pixel[4] = {9, 9, 9, 9};
  canvas->Blit32(0, 0, 0, 1, pixel, 4);
  // A negative height counts as nothing to copy here; it does not mean a flipped source.
  canvas->Blit32(0, 0, 1, -1, pixel, 4);
  canvas->Blit32(0, 0, 1, 1, nullptr, 4);
  for (const Colour& p : Picture(*canvas)) EXPECT_EQ(p, (Colour{0, 0, 0}));
}

// Where the text landed: the box around every pixel that is no longer black.
struct Ink {
  // The limits start the wrong way round, so the first inked pixel sets all four, and Any() stays
  // false when there was none.
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;  // inclusive
  int brightest = 0;
  bool grey = true;  // every inked pixel has equal channels
  bool Any() const { return right >= left; }
};

Ink FindInk(Canvas& canvas) {
  Ink ink;
  for (int y = 0; y < canvas.Height(); ++y) {
    for (int x = 0; x < canvas.Width(); ++x) {
      Colour p = PixelAt(canvas, x, y);
      if (p == Colour{0, 0, 0}) continue;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
      // A pixel counts by its weakest channel, so a strongly coloured pixel does not pass for a
      // bright one. For grey text this is simply its level.
      ink.brightest = std::max<int>(ink.brightest, std::min({p[0], p[1], p[2]}));
      ink.grey = ink.grey && p[0] == p[1] && p[1] == p[2];
    }
  }
  return ink;
}

// The parameter is 1 or -1 and is multiplied into the height to choose the row order.
class CanvasText : public ::testing::TestWithParam<int> {};

TEST_P(CanvasText, IdleCaptionIsCentredAcrossWithItsTopAtTheRectangle) {
  auto canvas = CreateCanvas(640, GetParam() * 480);
  ASSERT_NE(canvas, nullptr);
  // The rectangle spans the full width, columns 0 to 639, whose midpoint is the 319.5 expected
  // below.
  const Rect rect{0, 240, 640, 290};
  ASSERT_TRUE(canvas->DrawText(rect, kIdleText, 250, 250, 250));
  Ink ink = FindInk(*canvas);
  ASSERT_TRUE(ink.Any());
  // Nothing outside the rectangle.
  EXPECT_GE(ink.top, rect.top);
  EXPECT_LT(ink.bottom, rect.bottom);
  // Anti-aliased glyphs in the text colour: grey levels, the strongest near white.
  EXPECT_TRUE(ink.grey);
  EXPECT_GE(ink.brightest, 200);
  // Blending onto black cannot give more than the text colour itself, 250.
  EXPECT_LE(ink.brightest, 250);
  // A line of 21 characters at an 11-pixel em: roughly 100 to 160 pixels wide,
  // about 8 to 14 pixels from cap top to descender.
  int width = ink.right - ink.left + 1, height = ink.bottom - ink.top + 1;
  EXPECT_GE(width, 90);
  EXPECT_LE(width, 170);
  EXPECT_GE(height, 7);
  EXPECT_LE(height, 16);
  // Centred across, give or take the glyphs' own bearings; the line starts at
  // the rectangle's top (capitals start a little below the line's ascent).
  EXPECT_NEAR((ink.left + ink.right) / 2.0, 319.5, 4.0);
  EXPECT_LE(ink.top - rect.top, 5);
}

TEST_P(CanvasText, LooksTheSameWhicheverWayTheRowsAreStored) {
  // The opposite sign makes this the other row order for either parameter value.
  auto flipped = CreateCanvas(200, -GetParam() * 40);
  auto canvas = CreateCanvas(200, GetParam() * 40);
  ASSERT_TRUE(canvas->DrawText({0, 5, 200, 30}, kIdleText, 250, 250, 250));
  ASSERT_TRUE(flipped->DrawText({0, 5, 200, 30}, kIdleText, 250, 250, 250));
  EXPECT_EQ(Picture(*canvas), Picture(*flipped));
}

INSTANTIATE_TEST_SUITE_P(Orders, CanvasText, ::testing::Values(-1, 1), [](const auto& p) {
  return std::string(p.param < 0 ? "TopDown" : "BottomUp");
});

TEST(CanvasTest, TextIsBlendedInItsColourOntoWhatIsThere) {
  auto canvas = CreateCanvas(200, -30);
  canvas->Fill({0, 0, 200, 30}, 0, 0, 200);  // a blue background
  ASSERT_TRUE(canvas->DrawText({0, 0, 200, 30}, kIdleText, 250, 0, 0));
  int full = 0, partial = 0;
  for (const Colour& p : Picture(*canvas)) {
    // Between the background (B 200, R 0) and the text colour (B 0, R 250).
    EXPECT_EQ(p[1], 0);
    EXPECT_LE(p[0], 200);
    EXPECT_LE(p[2], 250);
    // Red rises as blue falls: a half-covered pixel has about B 100, R 125 and counts as partial.
    // Untouched background, with R 0, counts as neither.
    if (p[2] >= 240 && p[0] <= 10) ++full;
    if (p[2] > 10 && p[2] < 240) ++partial;
  }
  EXPECT_GT(full, 0) << "solid glyph stems in the text colour";
  EXPECT_GT(partial, 0) << "anti-aliased edges";
}

TEST(CanvasTest, TextIsClippedToTheRectangleAndTheSurface) {
  struct {
    Rect rect;
  } cases[] = {{{90, 10, 110, 40}},    // narrower than the text
               {{0, 22, 200, 26}},     // lower than the text
               {{-120, -5, 80, 30}},   // partly off the top-left
               {{120, 40, 330, 70}}};  // partly off the bottom-right
  for (const auto& c : cases) {
    auto canvas = CreateCanvas(200, -60);
    ASSERT_TRUE(canvas->DrawText(c.rect, kIdleText, 250, 250, 250));
    Ink ink = FindInk(*canvas);
    ASSERT_TRUE(ink.Any()) << c.rect.left << "," << c.rect.top;
    // Ink limits are inclusive and the rectangle's right and bottom are exclusive, hence "at
    // least" on one side and "less than" on the other.
    EXPECT_GE(ink.left, c.rect.left);
    EXPECT_GE(ink.top, c.rect.top);
    EXPECT_LT(ink.right, c.rect.right);
    EXPECT_LT(ink.bottom, c.rect.bottom);
  }
  auto canvas = CreateCanvas(50, 50);
  // Having nothing visible to draw is still success: a rectangle beyond the surface, an empty one
  // and an empty text all return true. False is what the test without fonts expects.
  EXPECT_TRUE(canvas->DrawText({60, 0, 300, 50}, kIdleText, 250, 250, 250));
  EXPECT_TRUE(canvas->DrawText({0, 0, 0, 0}, kIdleText, 250, 250, 250));
  EXPECT_TRUE(canvas->DrawText({0, 0, 50, 50}, "", 250, 250, 250));
  EXPECT_FALSE(FindInk(*canvas).Any());
}

TEST(CanvasTest, TextIsReadAsUtf8) {
  auto draw = [](const std::string& text) {
    auto canvas = CreateCanvas(100, -20);
    EXPECT_TRUE(canvas->DrawText({0, 0, 100, 20}, text, 250, 250, 250));
    return Picture(*canvas);
  };
  // "é" in UTF-8 is one accented letter, not two Latin-1 characters.
  EXPECT_EQ(draw("\xC3\xA9"), draw("\xC3\xA9"));
  EXPECT_NE(draw("\xC3\xA9"), draw("e"));
  // The second text is what the two bytes of the first would become if each were read as a Latin-1
  // character and encoded again.
  EXPECT_NE(draw("\xC3\xA9"), draw("\xC3\x83\xC2\xA9"));
  // Malformed input still draws something (replacement glyphs) and never reads past the end.
  for (const std::string& bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xE2\x82"),
                                 std::string("\xED\xA0\x80"), std::string("\xC0\xAF")}) {
    // The inputs are a byte that UTF-8 never uses, two sequences cut short, an encoded surrogate
    // and an overlong form.
    auto canvas = CreateCanvas(100, -20);
    EXPECT_TRUE(canvas->DrawText({0, 0, 100, 20}, bad, 250, 250, 250));
    EXPECT_TRUE(FindInk(*canvas).Any());
  }
}

TEST(CanvasTest, SeveralThreadsDrawAtOnce) {
  auto reference = CreateCanvas(300, -40);
  ASSERT_TRUE(reference->DrawText({0, 0, 300, 40}, kIdleText + " \xC3\xA9", 250, 250, 250));
  const std::vector<Colour> expected = Picture(*reference);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed; the counts are read only after
  // every thread has been joined.
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Odd threads draw bottom-up and even ones top-down, all compared with the one top-down
        // reference.
        auto canvas = CreateCanvas(300, t % 2 ? 40 : -40);
        if (!canvas->DrawText({0, 0, 300, 40}, kIdleText + " \xC3\xA9", 250, 250, 250) ||
            Picture(*canvas) != expected) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Runs in a fresh process whose fontconfig knows no fonts (see the next test).
TEST(CanvasWithoutFont, DrawTextFailsAndChangesNothing) {
  // A skip here does not pass unnoticed in the parent: RunSelf returns kChildDidNotRun when a
  // selected test never reached MarkChildRan.
  if (getenv(kNoFontVariable) == nullptr) GTEST_SKIP() << "run by CanvasTest.WithoutAnyFont";
  auto canvas = CreateCanvas(64, 16);
  canvas->Fill({0, 0, 64, 16}, 5, 6, 7);
  // The raw bytes are copied, padding included, so a change that Picture would not show is caught
  // too.
  std::vector<uint8_t> before(canvas->Pixels(), canvas->Pixels() + 16 * canvas->Stride());
  EXPECT_FALSE(canvas->DrawText({0, 0, 64, 16}, kIdleText, 250, 250, 250));
  // The second call checks that a failed attempt is not remembered as a usable font.
  EXPECT_FALSE(canvas->DrawText({0, 0, 64, 16}, kIdleText, 250, 250, 250));
  EXPECT_EQ(std::vector<uint8_t>(canvas->Pixels(), canvas->Pixels() + 16 * canvas->Stride()),
            before);
  test::MarkChildRan();
}

TEST(CanvasTest, WithoutAnyFont) {
  test::TestEnvironment env;
  std::string config = env.Root() + "/fonts.conf";
  // The configuration names a cache folder but no font folder. The temporary stream closes at the
  // end of the statement, so the file is complete before the child starts.
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                        << "<fontconfig><cachedir>" << env.Root()
                        << "/fontcache</cachedir></fontconfig>\n";
  EXPECT_EQ(test::RunSelf("CanvasWithoutFont.*",
                          {std::string(kNoFontVariable) + "=1", "FONTCONFIG_FILE=" + config}),
            0);
}

}  // namespace
}  // namespace zelvo::platform
