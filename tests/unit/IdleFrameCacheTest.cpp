#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "output/IdleFrameCache.h"
#include "output/IdleScreen.h"
#include "platform/Canvas.h"

namespace zelvo::output {
namespace {

// The drawing surface of a format, as the camera output makes it.
std::unique_ptr<platform::Canvas> SurfaceFor(const CameraFormat& f) {
  return platform::CreateCanvas(f.width, f.code == kPixelRgb24 ? -f.height : f.height);
}

// The idle picture drawn afresh on its own surface and converted whole, the
// way every idle pass made it before pictures were kept: the surface packed,
// RGB24 as stored, YUY2 through one BGR24 to YUYV422 conversion of every
// stored row, then turned top row first.
std::vector<uint8_t> FreshlyDrawn(const IdleAnimation* animation, const CameraFormat& f,
                                  double now) {
  auto surface = SurfaceFor(f);
  if (!surface) return {};
  DrawIdleScreen(*surface, animation, now);
  const int rows = surface->Height();
  const size_t row = static_cast<size_t>(f.width) * 3;
  std::vector<uint8_t> packed(row * rows + 64);
  for (int y = 0; y < rows; ++y) {
    std::memcpy(packed.data() + y * row,
                surface->Pixels() + static_cast<size_t>(y) * surface->Stride(), row);
  }
  if (f.code == kPixelRgb24) {
    packed.resize(row * rows);
    return packed;
  }
  const int dstStride = (f.width * 2 + 64 + 63) & ~63;
  std::vector<uint8_t> converted(static_cast<size_t>(dstStride) * rows);
  SwsContext* scaler =
      sws_getContext(f.width, rows, AV_PIX_FMT_BGR24, f.width, rows, AV_PIX_FMT_YUYV422,
                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return {};
  const uint8_t* src[4] = {packed.data(), nullptr, nullptr, nullptr};
  int srcStride[4] = {static_cast<int>(row), 0, 0, 0};
  uint8_t* dst[4] = {converted.data(), nullptr, nullptr, nullptr};
  int dstStrides[4] = {dstStride, 0, 0, 0};
  sws_scale(scaler, src, srcStride, 0, rows, dst, dstStrides);
  sws_freeContext(scaler);
  const size_t outRow = static_cast<size_t>(f.width) * 2;
  std::vector<uint8_t> frame(outRow * rows);
  for (int y = 0; y < rows; ++y) {
    int from = surface->TopDown() ? y : rows - 1 - y;
    std::memcpy(frame.data() + y * outRow, converted.data() + static_cast<size_t>(from) * dstStride,
                outRow);
  }
  return frame;
}

// A time inside animation frame `i` (the loop's frames last 80 ms each).
double During(int i) {
  return 1000 * 1.36 + i * 0.080 + 0.040;
}

// Formats one after another, as a camera's readers change their minds:
// sizes whose rows are not a multiple of 4 bytes, both RGB24 row orders,
// a surface so low the animation starts above it, and a return to an
// earlier format after others.
const CameraFormat kFormats[] = {
    {640, 480, 30.0f, kPixelYuy2},
    {640, -480, 30.0f, kPixelRgb24},
    {640, 480, 30.0f, kPixelRgb24},
    {1280, 720, 30.0f, kPixelYuy2},
    {322, 242, 30.0f, kPixelYuy2},
    {321, 241, 30.0f, kPixelRgb24},
    {640, 120, 30.0f, kPixelYuy2},
    {90, -60, 30.0f, kPixelRgb24},
    // Surfaces so low that only the animation's last rows show, stored
    // bottom-up (they are the last rows converted) and top-down.
    {640, 30, 30.0f, kPixelYuy2},
    {640, 32, 30.0f, kPixelYuy2},
    {640, -30, 30.0f, kPixelYuy2},
    {640, -120, 30.0f, kPixelYuy2},
    {640, 480, 30.0f, kPixelYuy2},
};

std::string Name(const CameraFormat& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height) +
         (f.code == kPixelRgb24 ? " rgb24" : " yuy2");
}

TEST(IdleFrameCache, KeptPicturesEqualFreshlyDrawnOnesAcrossFormatChanges) {
  auto animation = LoadIdleAnimationResource();
  ASSERT_EQ(animation->frames.size(), 17u);
  IdleFrameCache cache(animation.get());
  // Every frame in order, then out of order and repeated: kept and new ones mixed.
  std::vector<int> order;
  for (int i = 0; i < 17; ++i) order.push_back(i);
  for (int i : {16, 3, 3, 0, 9, 16, 1}) order.push_back(i);
  for (const CameraFormat& f : kFormats) {
    auto surface = SurfaceFor(f);
    ASSERT_NE(surface, nullptr) << Name(f);
    for (int i : order) {
      int32_t size = 0;
      const uint8_t* got = cache.Frame(surface.get(), f, During(i), &size);
      ASSERT_NE(got, nullptr) << Name(f) << " frame " << i;
      std::vector<uint8_t> want = FreshlyDrawn(animation.get(), f, During(i));
      ASSERT_EQ(static_cast<size_t>(size), want.size()) << Name(f) << " frame " << i;
      EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0) << Name(f) << " frame " << i;
    }
  }
}

// Frames whose every pixel is coloured, down to the last row: a conversion
// that treats the animation's rows unlike a whole-surface one shows there.
IdleAnimation Colourful(int frames) {
  IdleAnimation a;
  a.width = 132;
  a.height = 86;
  for (int f = 0; f < frames; ++f) {
    IdleFrame frame{132, 86, {}, 132 * 4, 80 * (f + 1)};
    for (int y = 0; y < 86; ++y) {
      for (int x = 0; x < 132; ++x) {
        frame.pixels.insert(frame.pixels.end(),
                            {static_cast<uint8_t>(x * 7 + f * 40), static_cast<uint8_t>(y * 3 + 50),
                             static_cast<uint8_t>(200 - x - f * 30), 255});
      }
    }
    a.frames.push_back(std::move(frame));
  }
  return a;
}

TEST(IdleFrameCache, EveryRowOfAColourfulAnimationAsAWholeConversionMakesIt) {
  const IdleAnimation animation = Colourful(3);
  IdleFrameCache cache(&animation);
  const CameraFormat kColourfulFormats[] = {{640, 480, 30.0f, kPixelYuy2},
                                            {640, -480, 30.0f, kPixelYuy2},
                                            {640, -120, 30.0f, kPixelYuy2},
                                            {640, 120, 30.0f, kPixelYuy2},
                                            {642, -481, 30.0f, kPixelYuy2}};
  for (const CameraFormat& f : kColourfulFormats) {
    auto surface = SurfaceFor(f);
    ASSERT_NE(surface, nullptr) << Name(f);
    for (int i : {0, 1, 2, 1, 0}) {
      const double now = i * 0.080 + 0.040;
      int32_t size = 0;
      const uint8_t* got = cache.Frame(surface.get(), f, now, &size);
      ASSERT_NE(got, nullptr) << Name(f) << " frame " << i;
      std::vector<uint8_t> want = FreshlyDrawn(&animation, f, now);
      ASSERT_EQ(static_cast<size_t>(size), want.size()) << Name(f) << " frame " << i;
      EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0) << Name(f) << " frame " << i;
    }
  }
}

TEST(IdleFrameCache, TheSurfaceIsNotDrawnOnForAKeptPicture) {
  auto animation = LoadIdleAnimationResource();
  IdleFrameCache cache(animation.get());
  const CameraFormat f{640, 480, 30.0f, kPixelYuy2};
  auto surface = SurfaceFor(f);
  ASSERT_NE(surface, nullptr);
  int32_t size = 0;
  for (int i : {0, 1}) ASSERT_NE(cache.Frame(surface.get(), f, During(i), &size), nullptr);
  // Scribbled over: a picture already kept comes back as it was.
  surface->Fill({0, 0, 640, 480}, 7, 7, 7);
  const uint8_t* got = cache.Frame(surface.get(), f, During(0), &size);
  ASSERT_NE(got, nullptr);
  std::vector<uint8_t> want = FreshlyDrawn(animation.get(), f, During(0));
  ASSERT_EQ(static_cast<size_t>(size), want.size());
  EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0);
}

// The pump gives the surface back once the format's pictures are made: every
// animation frame must then come without one, as freshly drawn.
TEST(IdleFrameCache, AfterTheFirstPictureEveryFrameComesWithoutASurface) {
  auto animation = LoadIdleAnimationResource();
  IdleFrameCache cache(animation.get());
  const CameraFormat kSizes[] = {{640, 480, 30.0f, kPixelYuy2}, {642, -481, 30.0f, kPixelRgb24}};
  for (const CameraFormat& f : kSizes) {
    int32_t size = 99;
    EXPECT_FALSE(cache.Complete(f)) << Name(f);
    EXPECT_EQ(cache.Frame(nullptr, f, During(5), &size), nullptr) << Name(f);
    EXPECT_EQ(size, 0);
    auto surface = SurfaceFor(f);
    ASSERT_NE(surface, nullptr) << Name(f);
    ASSERT_NE(cache.Frame(surface.get(), f, During(5), &size), nullptr) << Name(f);
    EXPECT_TRUE(cache.Complete(f)) << Name(f);
    surface.reset();
    for (int i : {4, 0, 16, 5, 9}) {
      const uint8_t* got = cache.Frame(nullptr, f, During(i), &size);
      ASSERT_NE(got, nullptr) << Name(f) << " frame " << i;
      std::vector<uint8_t> want = FreshlyDrawn(animation.get(), f, During(i));
      ASSERT_EQ(static_cast<size_t>(size), want.size()) << Name(f) << " frame " << i;
      EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0) << Name(f) << " frame " << i;
    }
  }
}

TEST(IdleFrameCache, WithoutAnimationBlackAndText) {
  const IdleAnimation empty;
  for (const IdleAnimation* animation : {static_cast<const IdleAnimation*>(nullptr), &empty}) {
    IdleFrameCache cache(animation);
    for (const CameraFormat& f :
         {CameraFormat{320, 240, 30.0f, kPixelYuy2}, CameraFormat{320, -240, 30.0f, kPixelRgb24}}) {
      auto surface = SurfaceFor(f);
      ASSERT_NE(surface, nullptr);
      for (double now : {0.0, 0.5, 7.25}) {
        int32_t size = 0;
        const uint8_t* got = cache.Frame(surface.get(), f, now, &size);
        ASSERT_NE(got, nullptr) << Name(f);
        std::vector<uint8_t> want = FreshlyDrawn(animation, f, now);
        ASSERT_EQ(static_cast<size_t>(size), want.size());
        EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0) << Name(f) << " at " << now;
      }
    }
  }
}

TEST(IdleFrameCache, ASurfaceOfAnotherSizeGivesNoPicture) {
  auto animation = LoadIdleAnimationResource();
  IdleFrameCache cache(animation.get());
  auto surface = platform::CreateCanvas(640, 480);
  ASSERT_NE(surface, nullptr);
  int32_t size = 99;
  const CameraFormat kOthers[] = {{1280, 720, 30.0f, kPixelYuy2},
                                  {640, 481, 30.0f, kPixelYuy2},
                                  {0, 480, 30.0f, kPixelRgb24},
                                  {640, 0, 30.0f, kPixelRgb24}};
  for (const CameraFormat& f : kOthers) {
    EXPECT_EQ(cache.Frame(surface.get(), f, 0.0, &size), nullptr) << Name(f);
    EXPECT_EQ(size, 0) << Name(f);
  }
  EXPECT_NE(cache.Frame(surface.get(), {640, 480, 30.0f, kPixelYuy2}, 0.0, &size), nullptr);
  EXPECT_EQ(size, 640 * 480 * 2);
}

}  // namespace
}  // namespace zelvo::output
