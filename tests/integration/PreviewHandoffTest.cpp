// The preview hand-off between two threads, at their real paces: a producer
// offering 60 pictures a second and a host render loop at 60 Hz. Every frame
// the host sees must be one whole picture, never older than the last; run
// under ThreadSanitizer this also proves the hand-off's lock orders every access.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/SoftwareGraphics.h"
#include "preview/PreviewRenderer.h"
#include "unit/PreviewPictures.h"

namespace zelvo::preview {
namespace {

namespace gfx = platform::gfx;
using Clock = std::chrono::steady_clock;

constexpr auto kFrame = std::chrono::microseconds(16667);

// Picture n: every pixel carries n, so a copy made while the producer wrote
// would show two numbers. Sizes change every 8 pictures, so staging surfaces
// are remade along the way.
uint32_t PictureColour(uint32_t n) {
  return 0xFF000000u | (n & 0xFFFFFFu);
}
int32_t PictureWidth(uint32_t n) {
  return (n / 8) % 2 == 0 ? 320 : 480;
}
int32_t PictureHeight(uint32_t n) {
  return (n / 8) % 2 == 0 ? 180 : 270;
}

TEST(PreviewHandoffThreads, RenderLoopAt60HzNeverShowsATornOrOlderPicture) {
  platform::ConfigureSoftwareGraphics(platform::SoftwareGraphicsConfig{});
  output::PreviewHandoff handoff;
  PreviewRenderer renderer(handoff);
  renderer.SetSize(640, 360);
  PreviewSurface* surface = nullptr;
  ASSERT_EQ(renderer.GetBackBufferNoRef(&surface), gfx::kOk);
  ASSERT_NE(surface, nullptr);

  std::atomic<bool> stop{false};  // relaxed: carries no data
  std::atomic<uint32_t> offered{0};
  std::thread producer([&] {
    uint32_t n = 1;
    auto next = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      // Refused while both slots wait for the renderer.
      const uint32_t colour = PictureColour(n);
      if (test::Offer(handoff, PictureWidth(n), PictureHeight(n),
                      [&](int32_t, int32_t) { return colour; })) {
        offered.store(n, std::memory_order_relaxed);
        ++n;
      }
      next += kFrame;
      std::this_thread::sleep_until(next);
    }
  });

  constexpr int kPicturesWanted = 60;
  int shown = 0, torn = 0, older = 0;
  uint32_t last = 0;
  auto until = Clock::now() + std::chrono::seconds(60);
  auto next = Clock::now();
  while (shown < kPicturesWanted && Clock::now() < until) {
    PreviewSurface* s = nullptr;
    ASSERT_EQ(renderer.GetBackBufferNoRef(&s), gfx::kOk);
    ASSERT_EQ(s, surface);
    ASSERT_EQ(renderer.Render(), gfx::kOk);
    const uint32_t first = test::SurfacePixel(*s, 0, 0);
    bool whole = true;
    for (uint32_t y = 0; y < s->height && whole; ++y) {
      for (uint32_t x = 0; x < s->width; ++x) {
        if (test::SurfacePixel(*s, x, y) != first) {
          whole = false;
          break;
        }
      }
    }
    const uint32_t n = first & 0xFFFFFFu;
    if (!whole) {
      ++torn;
    } else if (n < last) {
      ++older;
    } else if (n > last) {
      ++shown;
      last = n;
    }
    next += kFrame;
    std::this_thread::sleep_until(next);
  }
  stop.store(true, std::memory_order_relaxed);
  producer.join();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(older, 0);
  EXPECT_EQ(shown, kPicturesWanted) << "offered " << offered.load();
}

}  // namespace
}  // namespace zelvo::preview
