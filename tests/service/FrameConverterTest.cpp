// The frame converter on small frames whose every pixel is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "FrameConverter.h"

namespace zelvo::devices {
namespace {

// BT.601 limited range in floating point, rounded and clamped: the reference
// the converter's fixed-point arithmetic must stay close to.
std::vector<uint8_t> ReferenceRgb(int y, int u, int v) {
  double c = 1.164383 * (y - 16), d = u - 128, e = v - 128;
  auto clamp = [](double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0l, 255l));
  };
  return {clamp(c + 1.596027 * e), clamp(c - 0.391762 * d - 0.812968 * e), clamp(c + 2.017232 * d)};
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct ConvertCase {
  std::string name;
  std::string format;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> rgb;  // the picture, top row first
  int tolerance;             // per channel
};
void PrintTo(const ConvertCase& c, std::ostream* os) {
  *os << c.name;
}

class Conversions : public testing::TestWithParam<ConvertCase> {};

TEST_P(Conversions, RowsComeOutTopFirstInRgbOrder) {
  const ConvertCase& c = GetParam();
  std::optional<VideoFormat> format = VideoFormat::Parse(c.format);
  ASSERT_TRUE(format);
  auto converter = FrameConverter::For(*format, c.frame.data(), c.frame.size());
  ASSERT_TRUE(converter);
  ASSERT_EQ(converter->Width() * converter->Height() * 3, c.rgb.size());
  std::vector<uint8_t> picture(c.rgb.size());
  for (uint32_t y = 0; y < converter->Height(); ++y) {
    converter->Row(y, picture.data() + y * converter->Width() * 3);
  }
  for (size_t i = 0; i < picture.size(); ++i) {
    EXPECT_NEAR(picture[i], c.rgb[i], c.tolerance) << "pixel " << i / 3 << " channel "
                                                   << "RGB"[i % 3];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Conversions,
    testing::Values(ConvertCase{"Rgb24TopRowFirst",
                                "3x2:rgb24:30",
                                {
                                    // B, G, R; the top row first
                                    1, 2, 3, 4, 5, 6, 7, 8, 9,           //
                                    10, 11, 12, 13, 14, 15, 16, 17, 18,  //
                                },
                                {
                                    3, 2, 1, 6, 5, 4, 9, 8, 7,           //
                                    12, 11, 10, 15, 14, 13, 18, 17, 16,  //
                                },
                                0},
                    ConvertCase{"Rgb24BottomRowFirst",
                                "2x-3:rgb24:30",
                                {
                                    // the bottom row first
                                    1, 2, 3, 4, 5, 6,        //
                                    7, 8, 9, 10, 11, 12,     //
                                    13, 14, 15, 16, 17, 18,  //
                                },
                                {
                                    15, 14, 13, 18, 17, 16,  //
                                    9, 8, 7, 12, 11, 10,     //
                                    3, 2, 1, 6, 5, 4,        //
                                },
                                0},
                    // Black, white, a strong red, and inputs past the legal range that
                    // must clamp rather than wrap.
                    ConvertCase{"Yuy2",
                                "4x2:yuy2:30",
                                {
                                    16, 128, 235, 128, 81, 90, 82, 240,  // black, white; red twice
                                    255, 255, 0, 255, 0, 0, 128, 0,      // out of range
                                },
                                Concat({ReferenceRgb(16, 128, 128), ReferenceRgb(235, 128, 128),
                                        ReferenceRgb(81, 90, 240), ReferenceRgb(82, 90, 240),
                                        ReferenceRgb(255, 255, 255), ReferenceRgb(0, 255, 255),
                                        ReferenceRgb(0, 0, 0), ReferenceRgb(128, 0, 0)}),
                                2},
                    // Three pixels a row: the last one has Y and U but no V of its own.
                    ConvertCase{"Yuy2OddWidth",
                                "3x1:yuy2:30",
                                {100, 60, 110, 200, 120, 70},
                                Concat({ReferenceRgb(100, 60, 200), ReferenceRgb(110, 60, 200),
                                        ReferenceRgb(120, 70, 128)}),
                                2}),
    [](const testing::TestParamInfo<ConvertCase>& param) { return param.param.name; });

TEST(FrameConverter, RefusesAFrameOfAnotherSize) {
  std::vector<uint8_t> bytes(64 * 48 * 3 + 1);
  for (const char* text : {"64x48:rgb24:30", "64x-48:rgb24:30", "64x48:yuy2:30"}) {
    VideoFormat format = *VideoFormat::Parse(text);
    size_t right = format.FrameBytes();
    EXPECT_TRUE(FrameConverter::For(format, bytes.data(), right)) << text;
    EXPECT_FALSE(FrameConverter::For(format, bytes.data(), right - 1)) << text;
    EXPECT_FALSE(FrameConverter::For(format, bytes.data(), right + 1)) << text;
    EXPECT_FALSE(FrameConverter::For(format, bytes.data(), 0)) << text;
  }
}

}  // namespace
}  // namespace zelvo::devices
