#include "output/IdleScreen.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "output/GifDecoder.h"
#include "platform/Resources.h"

namespace zelvo::output {

namespace {

constexpr const char* kIdleText = "Looking for the phone";
constexpr uint8_t kTextLevel = 250;  // near white
constexpr int kAnimationRise = 100;  // rows from the animation's top to the middle row
constexpr int kTextBand = 50;        // rows of the text rectangle

}  // namespace

std::unique_ptr<IdleAnimation> LoadIdleAnimation(const uint8_t* data, size_t size) {
  auto animation = std::make_unique<IdleAnimation>();
  GifAnimation gif = GifDecoder::DecodeAll(data, size);
  animation->width = gif.width;
  animation->height = gif.height;
  animation->frames.reserve(gif.snapshots.size());
  // Delays add up in 64 bits and saturate: thousands of long delays would
  // overflow the 32-bit end times.
  int64_t total = 0;
  for (GifSnapshot& snapshot : gif.snapshots) {
    total = std::min<int64_t>(total + snapshot.delayMs, std::numeric_limits<int32_t>::max());
    IdleFrame frame;
    frame.width = gif.width;
    frame.height = gif.height;
    frame.rowLength = gif.width * 4;
    frame.endMs = static_cast<int32_t>(total);
    frame.pixels = std::move(snapshot.rgba);  // R, G, B, A becomes B, G, R, A in place
    for (size_t i = 0; i + 3 < frame.pixels.size(); i += 4) {
      std::swap(frame.pixels[i], frame.pixels[i + 2]);
    }
    animation->frames.push_back(std::move(frame));
  }
  return animation;
}

std::unique_ptr<IdleAnimation> LoadIdleAnimationResource() {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!platform::FindResource(platform::kIdleAnimationResource, &data, &size)) {
    return std::make_unique<IdleAnimation>();
  }
  return LoadIdleAnimation(data, size);
}

int ChooseIdleFrame(const IdleAnimation& animation, int32_t elapsedMs) {
  const auto& frames = animation.frames;
  if (frames.empty()) return -1;
  const int32_t total = frames.back().endMs;
  if (total <= 0) return 0;
  int32_t t = elapsedMs % total;
  if (t < 0) t += total;  // a clock before its start still falls inside the loop
  const int last = static_cast<int>(frames.size()) - 1;
  for (int i = 0; i < last; ++i) {
    if (frames[static_cast<size_t>(i)].endMs >= t) return i;
  }
  return last;
}

int IdleFrameAt(const IdleAnimation* animation, double nowSeconds) {
  if (animation == nullptr || animation->frames.empty()) return -1;
  // Milliseconds of the clock, reduced to the loop in 64 bits: the phase
  // stays right after the 24.8 days a 32-bit count of them would last.
  int64_t ms = 0;
  if (std::isfinite(nowSeconds) && nowSeconds > 0 && nowSeconds < 9e15) {
    ms = static_cast<int64_t>(nowSeconds * 1000.0);
  }
  const int32_t total = animation->frames.back().endMs;
  if (total > 0) ms %= total;
  return ChooseIdleFrame(*animation, static_cast<int32_t>(ms));
}

void IdleAnimationRows(const IdleAnimation* animation, int height, int* top, int* bottom) {
  *top = *bottom = 0;
  if (animation == nullptr || height <= 0) return;
  const int y = height / 2 - kAnimationRise;
  const int first = std::max(y, 0);
  int last = 0;
  for (const IdleFrame& frame : animation->frames) {
    int64_t end = std::min<int64_t>(static_cast<int64_t>(y) + frame.height, height);
    last = std::max(last, static_cast<int>(end));
  }
  if (first < last) {
    *top = first;
    *bottom = last;
  }
}

void IdleAnimationColumns(const IdleAnimation* animation, int width, int* left, int* right) {
  *left = *right = 0;
  if (animation == nullptr || width <= 0) return;
  const int x = width / 2 - animation->width / 2;
  const int first = std::max(x, 0);
  int last = 0;
  for (const IdleFrame& frame : animation->frames) {
    int64_t end = std::min<int64_t>(static_cast<int64_t>(x) + frame.width, width);
    last = std::max(last, static_cast<int>(end));
  }
  if (first < last) {
    *left = first;
    *right = last;
  }
}

void DrawIdleScreenFrame(platform::Canvas& surface, const IdleAnimation* animation, int chosen) {
  const int width = surface.Width();
  const int height = surface.Height();
  surface.Fill({0, 0, width, height}, 0, 0, 0);
  const int half = height / 2;

  if (animation != nullptr && chosen >= 0 &&
      static_cast<size_t>(chosen) < animation->frames.size()) {
    const IdleFrame& frame = animation->frames[static_cast<size_t>(chosen)];
    const int x = width / 2 - animation->width / 2;
    // A frame whose pixels do not cover its stated size is not drawn.
    const bool whole = frame.width > 0 && frame.height > 0 && frame.rowLength >= frame.width * 4 &&
                       frame.pixels.size() >= static_cast<size_t>(frame.rowLength) * frame.height;
    if (whole) {
      surface.Blit32(x, half - kAnimationRise, frame.width, frame.height, frame.pixels.data(),
                     frame.rowLength);
    }
  }

  // Without a font the picture stays black with the animation: nothing to report.
  surface.DrawText({0, half, width, half + kTextBand}, kIdleText, kTextLevel, kTextLevel,
                   kTextLevel);
}

void DrawIdleScreen(platform::Canvas& surface, const IdleAnimation* animation, double nowSeconds) {
  DrawIdleScreenFrame(surface, animation, IdleFrameAt(animation, nowSeconds));
}

}  // namespace zelvo::output
