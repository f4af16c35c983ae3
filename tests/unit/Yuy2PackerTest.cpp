// YUV 4:2:0 pictures packed into YUYV rows: byte for byte what libswscale's
// conversion at the same size gives, at widths with and without a whole
// number of 32-pixel steps, odd heights and padded line sizes, with nothing
// written past a row's end.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <vector>

#include "output/Yuy2Packer.h"

namespace zelvo::output {
namespace {

TEST(Yuy2Packer, MatchesLibswscaleByteForByte) {
  struct Case {
    int width, height, lumaPad, chromaPad;
  } cases[] = {
      {1920, 1080, 64, 32},  // the phone's 1080p, as the decoder pads its planes
      {1280, 720, 0, 0},     // planes without padding
      {3840, 2160, 32, 16},  // 2160p
      {1366, 768, 26, 13},   // a width ending in a partial step of 22 pixels
      {638, 481, 2, 1},      // odd height: the last row has a chroma row of its own
      {34, 3, 0, 0},         // one whole step and one pair
      {2, 1, 0, 0},          // one pixel pair
      {30, 2, 0, 0},         // no whole step at all
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const int lines[3] = {c.width + c.lumaPad, c.width / 2 + c.chromaPad,
                          c.width / 2 + c.chromaPad};
    const int chromaRows = (c.height + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(lines[0]) * c.height);
    std::vector<uint8_t> u(static_cast<size_t>(lines[1]) * chromaRows);
    std::vector<uint8_t> v(static_cast<size_t>(lines[2]) * chromaRows);
    for (auto* plane : {&y, &u, &v}) {
      for (uint8_t& b : *plane) b = static_cast<uint8_t>(random());
    }
    const uint8_t* const planes[3] = {y.data(), u.data(), v.data()};

    // libswscale may write whole groups past a row's end: its rows get room.
    const int rowBytes = 2 * c.width;
    const int wideStride = rowBytes + 64;
    std::vector<uint8_t> expected(static_cast<size_t>(wideStride) * c.height + 64);
    SwsContext* scaler =
        sws_getContext(c.width, c.height, AV_PIX_FMT_YUV420P, c.width, c.height, AV_PIX_FMT_YUYV422,
                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    ASSERT_NE(scaler, nullptr);
    const uint8_t* src[4] = {y.data(), u.data(), v.data(), nullptr};
    const int srcStride[4] = {lines[0], lines[1], lines[2], 0};
    uint8_t* dst[4] = {expected.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {wideStride, 0, 0, 0};
    sws_scale(scaler, src, srcStride, 0, c.height, dst, dstStride);
    sws_freeContext(scaler);

    // Rows packed back to back, with a guard after the frame; on a 16-byte
    // boundary (written past the caches when the rows keep it) and one byte
    // off it (written through them).
    const size_t frame = static_cast<size_t>(rowBytes) * c.height;
    for (size_t offset : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(testing::Message() << "destination offset " << offset);
      std::vector<uint8_t> buffer(offset + frame + 256, 0xAB);
      // The allocator's blocks start on a 16-byte boundary.
      ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 16, 0u);
      uint8_t* packed = buffer.data() + offset;
      PackYuy2(planes, lines, c.width, c.height, packed, rowBytes);
      int differing = 0;
      for (int row = 0; row < c.height; ++row) {
        for (int i = 0; i < rowBytes; ++i) {
          differing += packed[static_cast<size_t>(row) * rowBytes + i] !=
                       expected[static_cast<size_t>(row) * wideStride + i];
        }
      }
      EXPECT_EQ(differing, 0);
      for (size_t i = offset + frame; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xAB) << "written past the frame at " << i;
      }
    }
    // A wider stride leaves the bytes between rows alone.
    std::vector<uint8_t> strided(static_cast<size_t>(wideStride) * c.height, 0xCD);
    PackYuy2(planes, lines, c.width, c.height, strided.data(), wideStride);
    for (int row = 0; row < c.height; ++row) {
      const uint8_t* r = strided.data() + static_cast<size_t>(row) * wideStride;
      ASSERT_EQ(
          std::vector<uint8_t>(r, r + rowBytes),
          std::vector<uint8_t>(expected.data() + static_cast<size_t>(row) * wideStride,
                               expected.data() + static_cast<size_t>(row) * wideStride + rowBytes))
          << "row " << row;
      for (int i = rowBytes; i < wideStride; ++i) ASSERT_EQ(r[i], 0xCD) << "row " << row;
    }
  }
}

}  // namespace
}  // namespace zelvo::output
