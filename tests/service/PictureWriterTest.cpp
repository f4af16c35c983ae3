// Camera frames into an output's buffer: YUY2 of the reader's size is
// copied byte for byte (also into rows with padding), everything else is
// converted and scaled by libswscale, RGB24 rows in either order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "PictureWriter.h"

namespace zelvo::devices {
namespace {

// A YUY2 frame whose bytes tell their place; luma stays in 16..235.
std::vector<uint8_t> Yuy2Frame(int width, int height) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2 + 64);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(16 + (i * 13) % 219);
  return frame;
}

// A BGR frame of one colour.
std::vector<uint8_t> SolidBgr(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3 + 64);
  for (size_t i = 0; i + 2 < frame.size(); i += 3) {
    frame[i] = b;
    frame[i + 1] = g;
    frame[i + 2] = r;
  }
  return frame;
}

VideoFormat Format(int width, int height, uint32_t pixel) {
  VideoFormat f;
  f.width = width;
  f.height = height;
  f.pixel = pixel;
  return f;
}

TEST(PictureWriter, Yuy2OfTheReadersSizeIsCopiedAsItStandsIntoPackedOrPaddedRows) {
  const int w = 64, h = 16;
  std::vector<uint8_t> frame = Yuy2Frame(w, h);
  for (uint32_t padding : {0u, 32u}) {
    SCOPED_TRACE(padding);
    PictureLayout layout = PictureLayout::Packed(PictureLayout::Pixel::kYuy2, w, h);
    layout.stride += padding;
    std::vector<uint8_t> out(layout.Bytes(), 0xee);
    PictureWriter writer;
    ASSERT_TRUE(writer.Write(Format(w, h, kPixelYuy2), frame.data(), layout, out.data()));
    EXPECT_TRUE(writer.LastWasCopy());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w * 2; ++x) {
        ASSERT_EQ(out[y * layout.stride + x], frame[y * w * 2 + x]) << x << "," << y;
      }
      // The padding is not written.
      for (uint32_t x = w * 2; x < layout.stride; ++x) ASSERT_EQ(out[y * layout.stride + x], 0xee);
    }
  }
}

TEST(PictureWriter, Yuy2ToI420KeepsEveryLumaByteAndAveragesNoMoreThanTwoChromaRows) {
  const int w = 32, h = 8;
  std::vector<uint8_t> frame = Yuy2Frame(w, h);
  PictureLayout layout = PictureLayout::Packed(PictureLayout::Pixel::kI420, w, h);
  ASSERT_EQ(layout.Bytes(), static_cast<size_t>(w * h * 3 / 2));
  std::vector<uint8_t> out(layout.Bytes());
  PictureWriter writer;
  ASSERT_TRUE(writer.Write(Format(w, h, kPixelYuy2), frame.data(), layout, out.data()));
  EXPECT_FALSE(writer.LastWasCopy());
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(out[i], frame[i * 2]) << i;
  // U of chroma sample (x, y) lies between the U of rows 2y and 2y + 1.
  const uint8_t* u = out.data() + w * h;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      int a = frame[(2 * y * w + 2 * x) * 2 + 1], b = frame[((2 * y + 1) * w + 2 * x) * 2 + 1];
      int got = u[y * (w / 2) + x];
      EXPECT_GE(got, std::min(a, b) - 1);
      EXPECT_LE(got, std::max(a, b) + 1);
    }
  }
}

struct RgbCase {
  const char* name;
  PictureLayout::Pixel pixel;
  int height;  // negative: bottom row first
};

class RgbFrames : public testing::TestWithParam<RgbCase> {};

// A frame red in its top half and blue in its bottom half, stored in
// either row order, comes out red on top in both output formats.
TEST_P(RgbFrames, ComeOutTopRowFirstInTheirColours) {
  const RgbCase& c = GetParam();
  const int w = 16, rows = 8;
  std::vector<uint8_t> red = SolidBgr(w, rows / 2, 0, 0, 255);
  std::vector<uint8_t> blue = SolidBgr(w, rows / 2, 255, 0, 0);
  std::vector<uint8_t> frame;
  const auto& first = c.height > 0 ? red : blue;
  const auto& second = c.height > 0 ? blue : red;
  frame.insert(frame.end(), first.begin(), first.begin() + w * rows / 2 * 3);
  frame.insert(frame.end(), second.begin(), second.begin() + w * rows / 2 * 3);
  frame.resize(frame.size() + 64);
  PictureLayout layout = PictureLayout::Packed(c.pixel, w, rows);
  std::vector<uint8_t> out(layout.Bytes());
  PictureWriter writer;
  ASSERT_TRUE(writer.Write(Format(w, c.height, kPixelRgb24), frame.data(), layout, out.data()));
  // BT.601 limited range: red has V far above 128, blue has U far above it.
  auto chroma = [&](int y, int* u, int* v) {
    if (c.pixel == PictureLayout::Pixel::kYuy2) {
      *u = out[y * w * 2 + 1];
      *v = out[y * w * 2 + 3];
    } else {
      *u = out[w * rows + (y / 2) * (w / 2)];
      *v = out[w * rows + (w / 2) * (rows / 2) + (y / 2) * (w / 2)];
    }
  };
  int u = 0, v = 0;
  chroma(0, &u, &v);
  EXPECT_GT(v, 200) << "top row is not red";
  EXPECT_LT(u, 128);
  chroma(rows - 1, &u, &v);
  EXPECT_GT(u, 200) << "bottom row is not blue";
  EXPECT_LT(v, 128);
}

INSTANTIATE_TEST_SUITE_P(Orders, RgbFrames,
                         testing::Values(RgbCase{"TopDownToYuy2", PictureLayout::Pixel::kYuy2, 8},
                                         RgbCase{"BottomUpToYuy2", PictureLayout::Pixel::kYuy2, -8},
                                         RgbCase{"TopDownToI420", PictureLayout::Pixel::kI420, 8},
                                         RgbCase{"BottomUpToI420", PictureLayout::Pixel::kI420,
                                                 -8}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PictureWriter, AFrameOfAnotherSizeIsScaledToTheReadersSize) {
  // A 64 x 32 frame, left half dark and right half bright, into 32 x 16.
  const int w = 64, h = 32;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 2 + 64, 128);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) frame[(y * w + x) * 2] = x < w / 2 ? 20 : 230;
  }
  for (auto pixel : {PictureLayout::Pixel::kYuy2, PictureLayout::Pixel::kI420}) {
    PictureLayout layout = PictureLayout::Packed(pixel, 32, 16);
    std::vector<uint8_t> out(layout.Bytes());
    PictureWriter writer;
    ASSERT_TRUE(writer.Write(Format(w, h, kPixelYuy2), frame.data(), layout, out.data()));
    int step = pixel == PictureLayout::Pixel::kYuy2 ? 2 : 1;
    EXPECT_LT(out[(8 * 32 + 2) * step], 40);
    EXPECT_GT(out[(8 * 32 + 29) * step], 210);
  }
}

TEST(PictureWriter, RefusesWhatCannotBeConvertedAndLeavesTheBufferAlone) {
  std::vector<uint8_t> frame = Yuy2Frame(64, 16);
  std::vector<uint8_t> out(64 * 16 * 2, 0xee);
  PictureWriter writer;
  PictureLayout odd = PictureLayout::Packed(PictureLayout::Pixel::kYuy2, 63, 16);
  PictureLayout narrow = PictureLayout::Packed(PictureLayout::Pixel::kYuy2, 64, 16);
  narrow.stride = 100;  // less than a row
  VideoFormat bottomUpYuy2 = Format(64, -16, kPixelYuy2);
  VideoFormat empty = Format(64, 0, kPixelYuy2);
  PictureLayout fine = PictureLayout::Packed(PictureLayout::Pixel::kYuy2, 64, 16);
  EXPECT_FALSE(writer.Write(Format(64, 16, kPixelYuy2), frame.data(), odd, out.data()));
  EXPECT_FALSE(writer.Write(Format(64, 16, kPixelYuy2), frame.data(), narrow, out.data()));
  EXPECT_FALSE(writer.Write(bottomUpYuy2, frame.data(), fine, out.data()));
  EXPECT_FALSE(writer.Write(empty, frame.data(), fine, out.data()));
  for (uint8_t b : out) ASSERT_EQ(b, 0xee);
}

}  // namespace
}  // namespace zelvo::devices
