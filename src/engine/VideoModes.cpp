/*
 * Turns a phone's hello into a list of modes, picks from such a list the mode to request, and
 * works out which sizes the camera can offer. ChooseMode relies on the ascending order by area
 * that ModesFromHello gives the list, because it takes the first mode that is large enough.
 * CameraModes runs its candidates through ChooseMode, so the sizes it offers follow the same rule
 * as the automatic choice.
 */
#include "engine/VideoModes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "link/WireFormat.h"

namespace zelvo::engine {
namespace {

struct Size {
  uint32_t width, height;
};

constexpr Size kFixed[8] = {{640, 360},  {640, 480},   {960, 540},   {1280, 720},
                            {1280, 960}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
// 2560 x 1440 can be asked for but is not taken from a phone.
constexpr Size kAccepted[7] = {{640, 360},  {640, 480},   {960, 540},  {1280, 720},
                               {1280, 960}, {1920, 1080}, {3840, 2160}};

constexpr double kAspectStart = 0.01;
constexpr double kAspectStep = 0.05;
constexpr double kAspectLimit = 0.5;
constexpr double kAspectWhenNoHeight = 1.33;
constexpr float kFpsTolerance = 0.5f;

bool Accepted(uint32_t w, uint32_t h) {
  return std::any_of(std::begin(kAccepted), std::end(kAccepted),
                     [&](const Size& s) { return s.width == w && s.height == h; });
}

uint32_t Area(const VideoMode& m) {
  return m.width * m.height;
}

double Aspect(const VideoMode& m) {
  return static_cast<double>(m.width) / static_cast<double>(m.height);
}

}  // namespace

bool FixedFormat(int32_t formatIndex, uint32_t* width, uint32_t* height) {
  if (formatIndex < 1 || formatIndex > 8) return false;
  *width = kFixed[formatIndex - 1].width;
  *height = kFixed[formatIndex - 1].height;
  return true;
}

std::vector<VideoMode> ModesFromHello(const uint8_t* message, int32_t length) {
  std::vector<VideoMode> modes;
  if (length >= 12) {
    uint32_t count = link::GetU32(message + 8);
    // The length check above keeps the subtraction from going negative. A 40-byte message has room
    // for (40 - 12) / 12 = 2 records, whatever count says, and its last 4 bytes are ignored.
    uint32_t fit = static_cast<uint32_t>(length - 12) / 12;
    for (uint32_t i = 0; i < count && i < fit; ++i) {
      const uint8_t* r = message + 12 + 12 * i;
      VideoMode m{link::GetU32(r), link::GetU32(r + 4), link::GetF32(r + 8)};
      if (Accepted(m.width, m.height)) modes.push_back(m);
    }
  }
  if (modes.empty()) modes.push_back(kDefaultMode);
  std::stable_sort(modes.begin(), modes.end(),
                   [](const VideoMode& a, const VideoMode& b) { return Area(a) < Area(b); });
  return modes;
}

VideoMode ChooseMode(int32_t formatIndex, const std::vector<VideoMode>& modes,
                     const WantedFormat& current) {
  uint32_t w, h;
  double aspect;
  if (FixedFormat(formatIndex, &w, &h)) {
    aspect = static_cast<double>(w) / h;
  } else {
    w = static_cast<uint32_t>(current.width);
    // Widened to 64 bits first, because the absolute value of the lowest int32_t does not fit in
    // an int32_t.
    h = static_cast<uint32_t>(std::abs(static_cast<int64_t>(current.height)));
    aspect = h == 0 ? kAspectWhenNoHeight : static_cast<double>(w) / h;
  }
  VideoMode result = kDefaultMode;
  bool found = false;
  // The tolerance runs 0.01, 0.06 and so on up to 0.46. Within one step a mode that is too small
  // still beats widening: for 2560 x 1440 with 1280 x 720 and 1920 x 1080 offered, the first pass
  // settles on 1920 x 1080.
  for (double t = kAspectStart; t < kAspectLimit && !found; t += kAspectStep) {
    for (const VideoMode& m : modes) {
      if (m.width >= w && m.height >= h && std::fabs(Aspect(m) - aspect) <= t) {
        result = m;
        found = true;
        break;
      }
    }
    if (found) break;
    const VideoMode* largest = nullptr;
    for (const VideoMode& m : modes) {
      if (std::fabs(Aspect(m) - aspect) <= t && (largest == nullptr || Area(m) > Area(*largest))) {
        largest = &m;
      }
    }
    if (largest != nullptr && largest->width != 0) {
      result = *largest;
      found = true;
    }
  }
  // The search above ignores the frame rate. With 1280 x 720 listed at 30 and then at 60, it stops
  // at 30, and a current rate of 60 moves the result to the second. Without a match the result
  // stands.
  for (const VideoMode& m : modes) {
    if (m.width == result.width && m.height == result.height &&
        std::fabs(m.fps - current.fps) < kFpsTolerance) {
      result = m;
      break;
    }
  }
  return result;
}

std::vector<VideoMode> CameraModes(const std::vector<VideoMode>& phoneModes) {
  std::vector<VideoMode> candidates = phoneModes;
  // Appended after the phone's own modes, so that those win over a table entry of the same size
  // and rate.
  for (const VideoMode& phone : phoneModes) {
    for (const Size& size : kFixed) candidates.push_back({size.width, size.height, phone.fps});
  }
  std::vector<VideoMode> modes;
  for (const VideoMode& c : candidates) {
    if (c.width == 0 || c.height == 0) continue;
    // What a reader asking for it would get from the phone.
    VideoMode sent = ChooseMode(
        0, phoneModes, {static_cast<int32_t>(c.width), static_cast<int32_t>(c.height), c.fps});
    // With only 1920 x 1080 at 30 offered, 1280 x 720 passes, 640 x 480 fails because its aspect
    // is 0.44 away, and 2560 x 1440 fails because the mode sent is smaller. The last test rejects
    // a kDefaultMode fallback that is not among the phone's modes.
    bool served = sent.width >= c.width && sent.height >= c.height && sent.height != 0 &&
                  std::fabs(Aspect(sent) - Aspect(c)) <= kAspectStart &&
                  std::fabs(sent.fps - c.fps) < kFpsTolerance &&
                  std::any_of(phoneModes.begin(), phoneModes.end(),
                              [&](const VideoMode& m) { return m == sent; });
    bool known = std::any_of(modes.begin(), modes.end(), [&](const VideoMode& m) {
      return m.width == c.width && m.height == c.height && std::fabs(m.fps - c.fps) < kFpsTolerance;
    });
    if (served && !known) modes.push_back(c);
  }
  std::stable_sort(modes.begin(), modes.end(),
                   [](const VideoMode& a, const VideoMode& b) { return Area(a) < Area(b); });
  return modes;
}

}  // namespace zelvo::engine
