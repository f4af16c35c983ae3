// The programs' one PNG encoder, read back by the tests' strict PNG reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/PngEncoder.h"
#include "support/PngFile.h"

namespace zelvo::formats {
namespace {

// A picture whose every channel of every pixel differs from its neighbours'.
std::vector<uint8_t> Pixels(uint32_t width, uint32_t height, size_t channels) {
  // The first product is taken in 32 bits, so width * height must stay below 2^32; the largest
  // picture here has 333 * 211 = 70263 pixels.
  std::vector<uint8_t> pixels(width * height * channels);
  // The cast keeps the low byte: 11, 48, 85 and so on. As 37 is odd, a value returns only after
  // 256 bytes, so swapped channels or shifted rows show up.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
  return pixels;
}

TEST(PngEncoder, RowsComeBackAsTheyWentIn) {
  struct Case {
    const char* name;
    uint32_t width, height;
    PngColour colour;
  } cases[] = {
      {"rgb 1x1", 1, 1, PngColour::kRgb},
      {"rgb 5x3", 5, 3, PngColour::kRgb},
      {"rgba 7x2", 7, 2, PngColour::kRgba},
      // Rows of odd length, and more than one zlib buffer of data.
      {"rgb 333x211", 333, 211, PngColour::kRgb},
      {"rgba 1x700", 1, 700, PngColour::kRgba},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t channels = c.colour == PngColour::kRgba ? 4 : 3;
    const std::vector<uint8_t> pixels = Pixels(c.width, c.height, channels);
    // Rows are packed without padding: rgb 5x3 has 15 bytes a row, so row 2 starts at byte 30.
    const size_t rowBytes = c.width * channels;
    std::vector<uint32_t> asked;
    std::string error;
    std::vector<uint8_t> png = EncodePng(
        c.width, c.height, c.colour,
        [&](uint32_t y, uint8_t* row) {
          asked.push_back(y);
          std::copy_n(pixels.data() + y * rowBytes, rowBytes, row);
        },
        &error);
    // ASSERT leaves the whole test, so the cases after a failed one do not run.
    ASSERT_FALSE(png.empty()) << error;
    // Each row asked for once, top to bottom.
    std::vector<uint32_t> inOrder(c.height);
    for (uint32_t y = 0; y < c.height; ++y) inOrder[y] = y;
    EXPECT_EQ(asked, inOrder);
    test::PngPicture read = test::ReadPng(std::string(png.begin(), png.end()));
    // Checked before the fields below, which are compared only for a picture that was read without
    // an error.
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.width, c.width);
    EXPECT_EQ(read.height, c.height);
    EXPECT_EQ(read.alpha, c.colour == PngColour::kRgba);
    EXPECT_TRUE(read.pixels == pixels) << "the pixels differ";
  }
}

TEST(PngEncoder, ASideOutsideOneTo65535IsRefusedWithAReason) {
  struct Case {
    uint32_t width, height;
  } cases[] = {{0, 1}, {1, 0}, {0, 0}, {kMaxPngSide + 1, 1}, {1, kMaxPngSide + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Set afresh for each case, so a row callback in one cannot count against the next.
    bool asked = false;
    std::string error;
    std::vector<uint8_t> png = EncodePng(
        c.width, c.height, PngColour::kRgb, [&](uint32_t, uint8_t*) { asked = true; }, &error);
    EXPECT_TRUE(png.empty());
    EXPECT_FALSE(asked) << "no row is asked for";
    // Only this part of the message is fixed; the words around it may change.
    EXPECT_NE(error.find("each side 1 to 65535"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace zelvo::formats
