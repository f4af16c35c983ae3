// What an engine's camera shows without a phone, as a program reading the
// camera would see it: the idle screen, and the blank picture.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/EngineTable.h"
#include "output/IdleFrameCache.h"
#include "output/IdleScreen.h"
#include "platform/Canvas.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"

namespace zelvo::api {
namespace {

struct Frame {
  int width = 0, height = 0;
  std::string bytes;
};

// The next frame written to `camera`, as raw bytes; the format from the
// service's status.
std::string GrabRaw(const test::DeviceService& service, int camera, int waitFrames,
                    const std::string& file) {
  test::CommandResult r = service.Run(
      {"grab", std::to_string(camera), "--raw", file, "--wait-frames", std::to_string(waitFrames)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return test::ReadFileBytes(file);
}

std::vector<nlohmann::json> Writes(const test::DeviceService& service, int camera) {
  std::vector<nlohmann::json> out;
  for (const auto& e : service.Events()) {
    if (e.value("dev", "") == "camera" && e.value("index", -1) == camera &&
        (e.value("event", "") == "write" || e.value("event", "") == "query")) {
      out.push_back(e);
    }
  }
  return out;
}

bool AllPattern(const std::string& bytes, const uint8_t* pattern, size_t n) {
  if (bytes.empty() || bytes.size() % n != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += n) {
    if (std::memcmp(bytes.data() + i, pattern, n) != 0) return false;
  }
  return true;
}

// Waits until the camera has had `count` writes in all.
bool WaitForWrites(const test::DeviceService& service, int camera, size_t count) {
  return service.WaitForEvents([&](const std::vector<nlohmann::json>&) {
    size_t n = 0;
    for (const auto& e : Writes(service, camera)) n += e.value("event", "") == "write";
    return n >= count;
  });
}

// Waits until camera 0's last write has `bytes` and at least `queries`
// queries followed it: the pattern is on the camera and the pump only polls.
bool WaitForPatternThenQueries(const test::DeviceService& service, int bytes, size_t queries) {
  return service.WaitForEvents([&](const std::vector<nlohmann::json>&) {
    auto events = Writes(service, 0);
    size_t after = 0;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->value("event", "") == "write")
        return it->value("bytes", 0) == bytes && after >= queries;
      ++after;
    }
    return false;
  });
}

size_t WritesOfSize(const test::DeviceService& service, int bytes) {
  size_t n = 0;
  for (const auto& e : Writes(service, 0)) {
    n += e.value("event", "") == "write" && e.value("bytes", 0) == bytes;
  }
  return n;
}

TEST(CameraPictures, BlankIsWrittenOnceAFormatThenOnlyQueried) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  EngineTable table;
  table.Initialize(1, nullptr);
  table.SetBlank(1);  // before the open: no output yet, so nothing changes
  ASSERT_EQ(table.Open(), 0);
  ASSERT_TRUE(WaitForWrites(service, 0, 2));  // idle frames: not blank
  table.SetBlank(1);
  const uint8_t rgb[3] = {0x00, 0xB1, 0x40};
  const std::string file = service.Environment().Root() + "/blank.raw";
  ASSERT_TRUE(WaitForPatternThenQueries(service, 921600, 10));
  std::string raw = GrabRaw(service, 0, 0, file);  // the last frame written
  ASSERT_EQ(raw.size(), 921600u);
  EXPECT_TRUE(AllPattern(raw, rgb, 3));
  size_t idleFrames = WritesOfSize(service, 921600) - 1;

  // The camera's readers change the size: one new pattern at that size.
  ASSERT_EQ(service.Run({"set-format", "0", "1280x720:rgb24:30"}).exitCode, 0);
  ASSERT_TRUE(WaitForPatternThenQueries(service, 2764800, 10));
  raw = GrabRaw(service, 0, 0, file);
  EXPECT_EQ(raw.size(), 2764800u);
  EXPECT_TRUE(AllPattern(raw, rgb, 3));
  ASSERT_EQ(service.Run({"set-format", "0", "640x480:yuy2:30"}).exitCode, 0);
  ASSERT_TRUE(WaitForPatternThenQueries(service, 614400, 10));
  raw = GrabRaw(service, 0, 0, file);
  const uint8_t yuy2[4] = {0x6F, 0x65, 0x6F, 0x30};
  EXPECT_EQ(raw.size(), 614400u);
  EXPECT_TRUE(AllPattern(raw, yuy2, 4));
  // One pattern for each format, nothing else written meanwhile.
  EXPECT_EQ(WritesOfSize(service, 921600), idleFrames + 1);
  EXPECT_EQ(WritesOfSize(service, 2764800), 1u);
  EXPECT_EQ(WritesOfSize(service, 614400), 1u);

  // Blank off: the idle screen comes back.
  table.SetBlank(0);
  raw = GrabRaw(service, 0, 2, file);
  EXPECT_EQ(raw.size(), 614400u);
  EXPECT_FALSE(AllPattern(raw, yuy2, 4));
}

// Brightness (0..255) of pixel (x, y), counted from the top, of a raw frame.
struct RawPicture {
  int width, height;  // height < 0: RGB24 stored bottom row first
  bool yuy2;
  std::string bytes;
  int Luma(int x, int y) const {
    int rows = height < 0 ? -height : height;
    if (yuy2) return static_cast<uint8_t>(bytes[(static_cast<size_t>(y) * width + x) * 2]);
    int stored = height < 0 ? rows - 1 - y : y;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) +
                       (static_cast<size_t>(stored) * width + x) * 3;
    return (p[0] + p[1] + p[2]) / 3;
  }
};

// Where the idle screen puts its parts on a 640 x 480 picture.
void ExpectIdleLayout(const RawPicture& pic) {
  int black = pic.yuy2 ? 16 : 0;  // YUY2 black is luma 16
  int lit = 0, litOutside = 0, textTop = 1000, textBottom = -1;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      int l = pic.Luma(x, y);
      bool bright = l > black + 24;
      if (y < 240) {
        bool inBox = x >= 254 && x <= 385 && y >= 140 && y <= 225;
        if (bright && inBox) ++lit;
        if (bright && !inBox) ++litOutside;
      } else if (l > 200) {
        textTop = std::min(textTop, y);
        textBottom = std::max(textBottom, y);
      }
    }
  }
  EXPECT_GT(lit, 500) << "the animation shows in its box";
  EXPECT_EQ(litOutside, 0);
  EXPECT_GE(textTop, 240);
  EXPECT_LE(textTop, 246) << "the text line starts at the middle row";
  EXPECT_LT(textBottom, 290);
}

TEST(CameraPictures, IdleScreenLayoutInEveryFormat) {
  struct Case {
    const char* format;
    int height;
    bool yuy2;
  } cases[] = {{"640x480:rgb24:30", 480, false},
               {"640x-480:rgb24:30", -480, false},
               {"640x480:yuy2:30", 480, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    test::DeviceService service({"--format", c.format});
    ASSERT_TRUE(service.Ready());
    EngineTable table;
    table.Initialize(1, nullptr);
    ASSERT_EQ(table.Open(), 0);
    RawPicture pic{640, c.height, c.yuy2,
                   GrabRaw(service, 0, 2, service.Environment().Root() + "/idle.raw")};
    ASSERT_EQ(pic.bytes.size(), c.yuy2 ? 614400u : 921600u);
    ExpectIdleLayout(pic);
  }
}

TEST(CameraPictures, IdleScreenRunsAtItsPaceAndFollowsTheReadersFormat) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  EngineTable table;
  table.Initialize(1, nullptr);
  ASSERT_EQ(table.Open(), 0);
  ASSERT_TRUE(WaitForWrites(service, 0, 5));
  // The pace: a pass draws and writes, sleeps 33 ms, and the pump sleeps
  // 10 ms more, so at most about 23 frames a second; fewer under load, but
  // the screen keeps moving.
  auto writes = [&] {
    size_t n = 0;
    for (const auto& e : Writes(service, 0)) n += e.value("event", "") == "write";
    return n;
  };
  double start = platform::MonotonicSeconds();
  size_t first = writes();
  platform::SleepMs(2000);
  size_t last = writes();
  double seconds = platform::MonotonicSeconds() - start;
  double fastest = seconds / 0.043 * 1.1 + 2;
  EXPECT_LE(static_cast<double>(last - first), fastest) << "in " << seconds << " s";
  EXPECT_GE(static_cast<double>(last - first), seconds * 2) << "in " << seconds << " s";
  std::string raw = GrabRaw(service, 0, 1, service.Environment().Root() + "/idle.raw");
  EXPECT_EQ(raw.size(), 921600u);
  ASSERT_EQ(service.Run({"set-format", "0", "1280x720:rgb24:30"}).exitCode, 0);
  raw = GrabRaw(service, 0, 3, service.Environment().Root() + "/idle720.raw");
  EXPECT_EQ(raw.size(), 2764800u);
}

// Every idle picture of the library's animation at 640 x 480 YUY2, as the
// idle frame cache makes them (its own tests hold them to freshly drawn ones).
std::vector<std::string> IdlePictures() {
  auto animation = output::LoadIdleAnimationResource();
  output::IdleFrameCache cache(animation.get());
  const output::CameraFormat f{640, 480, 30.0f, output::kPixelYuy2};
  auto surface = platform::CreateCanvas(640, 480);
  std::vector<std::string> pictures;
  for (size_t i = 0; i < animation->frames.size(); ++i) {
    // The middle of frame i of the 80 ms frames, a loop after the clock's start.
    const double now = 1.36 + static_cast<double>(i) * 0.080 + 0.040;
    int32_t size = 0;
    const uint8_t* bytes = cache.Frame(surface.get(), f, now, &size);
    if (bytes == nullptr) return {};
    pictures.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  }
  return pictures;
}

// While nobody reads the camera, the idle screen lives in one slot of the
// frame area: the service gives back the slot of its last frame and the
// engine writes the next picture there (the animation's band alone when it
// moved on, nothing when it did not). A service that does not give slots
// back gets every picture in another free slot. Either way each picture a
// reader gets is one of the animation's, byte for byte, and it moves.
TEST(CameraPictures, AnUnreadIdleCameraKeepsItsPictureInOneSlot) {
  const std::vector<std::string> pictures = IdlePictures();
  ASSERT_EQ(pictures.size(), 17u);
  struct Case {
    std::vector<std::string> options;
    bool oneSlot;
  } cases[] = {{{}, true}, {{"--no-take-back"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oneSlot ? "a service that gives slots back" : "one that does not");
    std::vector<std::string> options{"--format", "640x480:yuy2:30"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    test::DeviceService service(options);
    ASSERT_TRUE(service.Ready());
    EngineTable table;
    table.Initialize(1, nullptr);
    ASSERT_EQ(table.Open(), 0);
    // Long enough for the animation to move on a few times (80 ms a frame).
    ASSERT_TRUE(WaitForWrites(service, 0, 24));
    std::set<int> slots;
    size_t bySlot = 0, takeBacks = 0;
    for (const auto& e : service.Events()) {
      if (e.value("dev", "") != "camera") continue;
      takeBacks += e.value("event", "") == "take-back";
      if (e.value("event", "") != "write" || !e.contains("slot")) continue;
      ++bySlot;
      slots.insert(e.value("slot", -1));
    }
    EXPECT_GE(bySlot, 24u) << "the idle pictures go by slot";
    if (c.oneSlot) {
      EXPECT_EQ(slots.size(), 1u) << "slots named: " << slots.size();
      // A picture that moved on is written after the slot was taken back;
      // one that did not is named again in the slot the service holds,
      // with its picture id, and needs no take-back.
      EXPECT_GE(takeBacks, 1u) << "the animation's moves take the slot back";
    } else {
      EXPECT_GE(slots.size(), 2u);
    }
    // What a reader gets, now while it reads (its frame is then not given back).
    std::set<size_t> seen;
    for (int i = 0; i < 8; ++i) {
      std::string raw = GrabRaw(service, 0, 2, service.Environment().Root() + "/idle.raw");
      size_t which = 0;
      while (which < pictures.size() && pictures[which] != raw) ++which;
      EXPECT_LT(which, pictures.size()) << "grab " << i << " is not a picture of the animation";
      seen.insert(which);
    }
    EXPECT_GE(seen.size(), 2u) << "the animation did not move";
  }
}

}  // namespace
}  // namespace zelvo::api
