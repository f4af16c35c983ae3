#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "output/IdleScreen.h"
#include "platform/Canvas.h"

namespace zelvo::output {
namespace {

using Bgr = std::array<uint8_t, 3>;

// Two frames on a 2 × 1 screen: 1 2 for 30 ms, then 3 drawn at (1, 0) for 50 ms.
const uint8_t kTwoFrames[] = {
    'G',  'I',  'F',  '8',  '9',  'a',  //
    0x02, 0x00, 0x01, 0x00,             // logical screen 2 × 1
    0x81, 0x00, 0x00,                   // global table of 4 colours, background 0
    0,    0,    0,    200,  100,  7,   1, 2,    3, 90,   80, 70,  // colours 0..3 (R, G, B)
    0x21, 0xF9, 0x04, 0x04, 3,    0,   0, 0x00,                   // control: disposal 1, 30 ms
    0x2C, 0,    0,    0,    0,    2,   0, 1,    0, 0x00,          // image at (0, 0), 2 × 1
    0x02, 0x02, 0x8C, 0x0A, 0x00,                         // codes clear, 1, 2, end at 3 bits
    0x21, 0xF9, 0x04, 0x04, 5,    0,   0, 0x00,           // control: disposal 1, 50 ms
    0x2C, 1,    0,    0,    0,    1,   0, 1,    0, 0x00,  // image at (1, 0), 1 × 1
    0x02, 0x02, 0x5C, 0x01, 0x00,                         // codes clear, 3, end at 3 bits
    0x3B};

// A hand-made animation: pixel (x, y) of frame f is B = x, G = y, R = 0x80 + f,
// so every pixel is non-black and says where it came from.
IdleAnimation Synthetic(int frames, int delayMs, int width = 132, int height = 86) {
  IdleAnimation a;
  a.width = width;
  a.height = height;
  for (int f = 0; f < frames; ++f) {
    IdleFrame frame;
    frame.width = width;
    frame.height = height;
    frame.rowLength = width * 4;
    frame.endMs = delayMs * (f + 1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        frame.pixels.insert(frame.pixels.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                                 static_cast<uint8_t>(0x80 + f), 0});
      }
    }
    a.frames.push_back(std::move(frame));
  }
  return a;
}

IdleAnimation WithEndTimes(const std::vector<int32_t>& ends) {
  IdleAnimation a = Synthetic(static_cast<int>(ends.size()), 0, 1, 1);
  for (size_t i = 0; i < ends.size(); ++i) a.frames[i].endMs = ends[i];
  return a;
}

// B, G, R of the pixel at (x, y), y counted from the top row.
Bgr At(platform::Canvas& canvas, int x, int y) {
  int stored = canvas.TopDown() ? y : canvas.Height() - 1 - y;
  const uint8_t* p = canvas.Pixels() + static_cast<ptrdiff_t>(stored) * canvas.Stride() + 3 * x;
  return {p[0], p[1], p[2]};
}

constexpr Bgr kBlack = {0, 0, 0};

bool FontAvailable() {
  auto probe = platform::CreateCanvas(8, 8);
  return probe && probe->DrawText({0, 0, 8, 8}, "x", 255, 255, 255);
}

TEST(ChooseIdleFrame, FrameICoversTheTimeUpToItsOwnEnd) {
  const IdleAnimation loop = Synthetic(17, 80, 1, 1);  // 1360 ms
  const std::pair<int32_t, int> kCases[] = {
      {0, 0},
      {80, 0},
      {81, 1},
      {160, 1},
      {161, 2},
      {1359, 16},
      {1360, 0},
      {1361, 0},
      {1441, 1},
      {-1, 16},
      {std::numeric_limits<int32_t>::max(), 1},  // t = 127
  };
  for (const auto& [elapsed, frame] : kCases) {
    EXPECT_EQ(ChooseIdleFrame(loop, elapsed), frame) << elapsed << " ms";
  }
  // Uneven delays, one of them 0: that frame is never chosen.
  const IdleAnimation uneven = WithEndTimes({0, 100, 100, 250});
  const std::pair<int32_t, int> kUneven[] = {{0, 0},   {1, 1},   {100, 1},
                                             {101, 3}, {249, 3}, {250, 0}};
  for (const auto& [elapsed, frame] : kUneven) {
    EXPECT_EQ(ChooseIdleFrame(uneven, elapsed), frame) << elapsed << " ms";
  }
  // A loop of 0 ms shows its first frame; no frames, none.
  EXPECT_EQ(ChooseIdleFrame(WithEndTimes({0, 0, 0}), 500), 0);
  EXPECT_EQ(ChooseIdleFrame(IdleAnimation{}, 0), -1);
}

TEST(LoadIdleAnimation, TurnsSnapshotsIntoBgraFramesWithEndTimes) {
  auto a = LoadIdleAnimation(kTwoFrames, sizeof kTwoFrames);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->width, 2);
  EXPECT_EQ(a->height, 1);
  ASSERT_EQ(a->frames.size(), 2u);
  const std::vector<uint8_t> kPixels[] = {{7, 100, 200, 255, 3, 2, 1, 255},
                                          {7, 100, 200, 255, 70, 80, 90, 255}};
  const int32_t kEnds[] = {30, 80};
  for (size_t i = 0; i < 2; ++i) {
    const IdleFrame& f = a->frames[i];
    EXPECT_EQ(f.width, 2);
    EXPECT_EQ(f.height, 1);
    EXPECT_EQ(f.rowLength, 8);
    EXPECT_EQ(f.pixels, kPixels[i]) << "frame " << i;
    EXPECT_EQ(f.endMs, kEnds[i]);
  }
}

TEST(LoadIdleAnimation, NotAGifGivesNoFrames) {
  const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0};
  for (const auto& a : {LoadIdleAnimation(kPng, sizeof kPng), LoadIdleAnimation(nullptr, 0),
                        LoadIdleAnimation(kTwoFrames, 20)}) {
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->frames.empty());
  }
}

TEST(LoadIdleAnimation, TheLibrarysAnimationLoopsSeventeenFramesIn1360Ms) {
  auto a = LoadIdleAnimationResource();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->width, 132);
  EXPECT_EQ(a->height, 86);
  ASSERT_EQ(a->frames.size(), 17u);
  std::set<std::vector<uint8_t>> distinct;
  for (size_t i = 0; i < a->frames.size(); ++i) {
    const IdleFrame& f = a->frames[i];
    EXPECT_EQ(f.endMs, static_cast<int32_t>(80 * (i + 1)));
    EXPECT_EQ(f.rowLength, 528);
    ASSERT_EQ(f.pixels.size(), 132u * 86 * 4);
    size_t lit = 0;
    bool warm = true;  // oranges and browns: red ≥ green ≥ blue
    bool opaque = true;
    for (size_t p = 0; p < f.pixels.size(); p += 4) {
      uint8_t b = f.pixels[p], g = f.pixels[p + 1], r = f.pixels[p + 2];
      warm = warm && r >= g && g >= b;
      opaque = opaque && f.pixels[p + 3] == 255;
      if (r != 0) ++lit;
    }
    EXPECT_TRUE(warm) << "frame " << i;
    EXPECT_TRUE(opaque) << "frame " << i;  // the first frame covers the whole picture
    EXPECT_GT(lit, 500u) << "frame " << i;
    EXPECT_LT(lit, 132u * 86 / 2) << "frame " << i;  // a motif on black
    distinct.insert(f.pixels);
  }
  EXPECT_EQ(distinct.size(), 17u);  // it moves in every frame
}

struct Geometry {
  int width, height;  // as CreateCanvas takes it: negative is top-down
  int left, top;      // where the animation's top-left corner lands
  int textTop;        // the middle row
};

const Geometry kGeometries[] = {
    {640, 480, 254, 140, 240}, {640, -480, 254, 140, 240}, {320, 240, 94, 20, 120},
    {640, 120, 254, -40, 60},  // only the lower 46 rows of the animation show
    {101, -51, -16, -75, 25},  // narrower than the animation: clipped on every side
};

TEST(DrawIdleScreen, PlacesTheAnimationAboveTheMiddleAndTheTextBelow) {
  const IdleAnimation animation = Synthetic(1, 80);
  const bool font = FontAvailable();
  for (const Geometry& g : kGeometries) {
    auto canvas = platform::CreateCanvas(g.width, g.height);
    ASSERT_NE(canvas, nullptr);
    const int rows = canvas->Height();
    canvas->Fill({0, 0, g.width, rows}, 1, 2, 3);  // yesterday's picture
    DrawIdleScreen(*canvas, &animation, 0.0);

    std::string where = std::to_string(g.width) + "x" + std::to_string(g.height);
    int wrong = 0, textPixels = 0, bright = 0;
    int textLeft = g.width, textRight = -1, textFirstRow = rows, textLastRow = -1;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < g.width; ++x) {
        Bgr p = At(*canvas, x, y);
        int ax = x - g.left, ay = y - g.top;
        if (ax >= 0 && ax < 132 && ay >= 0 && ay < 86) {
          Bgr want = {static_cast<uint8_t>(ax), static_cast<uint8_t>(ay), 0x80};
          wrong += p != want;
        } else if (p != kBlack) {
          ++textPixels;
          // The text is grey on black, inside its band of 50 rows.
          wrong += !(p[0] == p[1] && p[1] == p[2]) || y < g.textTop || y >= g.textTop + 50;
          bright += p[0] >= 200;
          textLeft = std::min(textLeft, x);
          textRight = std::max(textRight, x);
          textFirstRow = std::min(textFirstRow, y);
          textLastRow = std::max(textLastRow, y);
        }
      }
    }
    EXPECT_EQ(wrong, 0) << where;
    // The narrow surface cuts the text off; the others show all of it.
    if (!font || g.width < 200) continue;
    EXPECT_GT(textPixels, 100) << where;
    EXPECT_GT(bright, 20) << where << ": near-white text";
    EXPECT_GE(textFirstRow, g.textTop) << where;
    EXPECT_LT(textLastRow, g.textTop + 50) << where;
    EXPECT_NEAR((textLeft + textRight) / 2.0, g.width / 2.0, 4.0) << where << ": centred";
    EXPECT_GT(textRight - textLeft, 60) << where << ": 21 characters";
  }
}

TEST(DrawIdleScreen, ShowsTheLibrarysFirstFrameAtTimeZero) {
  auto animation = LoadIdleAnimationResource();
  ASSERT_EQ(animation->frames.size(), 17u);
  const IdleFrame& first = animation->frames[0];
  for (int height : {480, -480}) {
    auto canvas = platform::CreateCanvas(640, height);
    ASSERT_NE(canvas, nullptr);
    DrawIdleScreen(*canvas, animation.get(), 0.0);
    int outside = 0, mismatched = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 640; ++x) {
        Bgr p = At(*canvas, x, y);
        if (x >= 254 && x <= 385 && y >= 140 && y <= 225) {
          const uint8_t* want = &first.pixels[(static_cast<size_t>(y - 140) * 132 + x - 254) * 4];
          mismatched += p != Bgr{want[0], want[1], want[2]};
        } else {
          outside += p != kBlack;
        }
      }
    }
    EXPECT_EQ(outside, 0) << height;
    EXPECT_EQ(mismatched, 0) << height;
  }
}

TEST(DrawIdleScreen, ThePhaseFollowsTheClock) {
  const IdleAnimation animation = Synthetic(2, 80);  // frames 0x80, 0x81 in red
  auto canvas = platform::CreateCanvas(640, 480);
  ASSERT_NE(canvas, nullptr);
  const std::pair<double, uint8_t> kTimes[] = {
      {0.0, 0x80},
      {0.05, 0x80},
      {0.12, 0x81},
      {1000.05, 0x80},
      {1000.125, 0x81},
      // Past the 24.8 days a 32-bit count of milliseconds lasts.
      {1e7 + 0.05, 0x80},
      {1e7 + 0.125, 0x81},
      // A clock that makes no sense shows the first frame.
      {-3.0, 0x80},
      {std::nan(""), 0x80},
      {std::numeric_limits<double>::infinity(), 0x80},
  };
  for (const auto& [seconds, red] : kTimes) {
    DrawIdleScreen(*canvas, &animation, seconds);
    EXPECT_EQ(At(*canvas, 254, 140), (Bgr{0, 0, red})) << seconds;
  }
}

TEST(DrawIdleScreen, WithoutAnimationOnlyBlackAndText) {
  const IdleAnimation empty;
  const bool font = FontAvailable();
  for (const IdleAnimation* animation : {static_cast<const IdleAnimation*>(nullptr), &empty}) {
    auto canvas = platform::CreateCanvas(320, -240);
    ASSERT_NE(canvas, nullptr);
    canvas->Fill({0, 0, 320, 240}, 9, 9, 9);
    DrawIdleScreen(*canvas, animation, 0.5);
    int lit = 0, misplaced = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        if (At(*canvas, x, y) == kBlack) continue;
        ++lit;
        misplaced += y < 120 || y >= 170;
      }
    }
    EXPECT_EQ(misplaced, 0);
    if (font) {
      EXPECT_GT(lit, 100);
    }
  }
}

// The Windows tier compares the idle screen that GDI draws with this
// canvas's picture through a committed copy of it. ZELVO_WRITE_IDLE_REFERENCE=1
// writes the copy afresh; otherwise it must be what this canvas draws now.
TEST(DrawIdleScreen, TheCommittedPictureForTheWindowsComparisonIsCurrent) {
  if (!FontAvailable()) GTEST_SKIP() << "no font: the picture would lack its text";
  constexpr int kWidth = 160, kHeight = 120;
  const std::string file =
      std::string(ZELVO_SOURCE_DIR) + "/tests/data/idle/idle-160x120-frame0.bgr";
  auto animation = LoadIdleAnimationResource();
  auto canvas = platform::CreateCanvas(kWidth, -kHeight);
  ASSERT_NE(canvas, nullptr);
  DrawIdleScreenFrame(*canvas, animation.get(), 0);
  std::string drawn;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      Bgr p = At(*canvas, x, y);
      drawn.append(reinterpret_cast<const char*>(p.data()), 3);
    }
  }
  const char* write = std::getenv("ZELVO_WRITE_IDLE_REFERENCE");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream(file, std::ios::binary) << drawn;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(committed == drawn)
      << "the Linux canvas draws another picture now: rerun with ZELVO_WRITE_IDLE_REFERENCE=1";
}

}  // namespace
}  // namespace zelvo::output
