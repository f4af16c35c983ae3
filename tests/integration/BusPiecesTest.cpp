// The bus service's own logic, without a bus: signal coalescing, the camera
// model built from engine reports, the preview ring as a client reads it,
// and formats named by size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/BusClient.h"
#include "host/CameraModel.h"
#include "host/ChangeCoalescer.h"
#include "host/PreviewRing.h"
#include "previewring/PreviewRingReader.h"
#include "zelvo/engine.h"

namespace zelvo::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Keys = std::vector<ChangeCoalescer::Key>;

TEST(ChangeCoalescer, FirstChangeGoesAtOnceLaterOnesOncePerPeriod) {
  ChangeCoalescer c(milliseconds(100));
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(c.NextDue());
  c.Changed(0, "Status");
  EXPECT_EQ(c.Due(t0), (Keys{{0, "Status"}}));
  EXPECT_EQ(c.Due(t0), Keys{});  // nothing new
  // A burst of changes inside the period: one signal, at its end.
  c.Changed(0, "Status");
  c.Changed(0, "Status");
  EXPECT_EQ(c.Due(t0 + milliseconds(40)), Keys{});
  ASSERT_TRUE(c.NextDue());
  EXPECT_EQ(*c.NextDue(), t0 + milliseconds(100));
  EXPECT_EQ(c.Due(t0 + milliseconds(100)), (Keys{{0, "Status"}}));
  // Properties are paced one by one: another is not held up by this one.
  c.Changed(0, "Status");
  c.Changed(1, "Status");
  c.Changed(0, "Phones");
  EXPECT_EQ(c.Due(t0 + milliseconds(150)), (Keys{{0, "Phones"}, {1, "Status"}}));
  EXPECT_EQ(c.Due(t0 + milliseconds(200)), (Keys{{0, "Status"}}));
  // After a quiet period, at once again.
  c.Changed(0, "Status");
  EXPECT_EQ(c.Due(t0 + milliseconds(900)), (Keys{{0, "Status"}}));
}

std::vector<std::string> Names(const std::vector<CameraModel::Change>& changes, int32_t camera) {
  std::vector<std::string> names;
  for (const auto& [c, name] : changes) {
    if (c == camera) names.push_back(name);
  }
  return names;
}

TEST(CameraModel, APhoneListIsShownOnceCompleteOnEveryCamera) {
  CameraModel m(2);
  const Clock::time_point t = Clock::now();
  EXPECT_EQ(m.View(0).statusText, "starting");
  m.Status(0, ZELVO_STATUS_STREAMING, t);
  // Items of a list are not shown one by one ...
  EXPECT_TRUE(m.PhoneItem(0, 0, "7", "Pixel [WiFi]", true, t).empty());
  EXPECT_TRUE(m.PhoneItem(0, 1, "-3", "Galaxy", false, t).empty());
  EXPECT_TRUE(m.Tick(t + milliseconds(10)).empty());
  EXPECT_TRUE(m.View(0).phones.empty());
  // ... but once the list has been quiet a moment.
  ASSERT_TRUE(m.NextTick());
  auto changes = m.Tick(*m.NextTick());
  EXPECT_EQ(Names(changes, 0), (std::vector<std::string>{"StatusText", "Phones", "PhoneKey"}));
  EXPECT_EQ(Names(changes, 1), (std::vector<std::string>{"Phones"}));
  EXPECT_EQ(m.View(0).phones,
            (std::vector<PhoneRow>{{"7", "Pixel", "wifi", true}, {"-3", "Galaxy", "", false}}));
  // Engine 1 shares the list, with nothing in use.
  EXPECT_EQ(m.View(1).phones,
            (std::vector<PhoneRow>{{"7", "Pixel", "wifi", false}, {"-3", "Galaxy", "", false}}));
  EXPECT_EQ(m.View(0).phoneKey, "7");
  EXPECT_EQ(m.View(0).statusText, "connected to Pixel");
  EXPECT_TRUE(m.KnowsPhone(1, "-3"));
  EXPECT_FALSE(m.KnowsPhone(1, "-"));
  m.VideoSize(0, 1280, 720);
  EXPECT_EQ(m.View(0).statusText, "streaming from Pixel");

  // A new list (position 0) completes the one before; an identical list
  // changes nothing.
  m.PhoneItem(0, 0, "7", "Pixel [WiFi]", true, t + milliseconds(200));
  m.PhoneItem(0, 1, "-3", "Galaxy", false, t + milliseconds(200));
  EXPECT_TRUE(m.Tick(t + milliseconds(300)).empty());
  // A status also ends a list: the phone moved to USB.
  m.PhoneItem(0, 0, "7", "Pixel [USB]", true, t + milliseconds(400));
  changes = m.Status(0, ZELVO_STATUS_STREAMING, t + milliseconds(401));
  EXPECT_EQ(Names(changes, 0), (std::vector<std::string>{"Phones"}));
  EXPECT_EQ(m.View(0).phones, (std::vector<PhoneRow>{{"7", "Pixel", "usb", true}}));
}

// Phones not linked here show the transport discovery found them by; the
// linked phone's own name says how its link runs, which wins; without an
// answer the last one known stays.
TEST(CameraModel, EveryPhoneShowsItsTransportAlsoBeforeItIsLinked) {
  std::map<std::string, std::string> found = {{"7", "wifi"}, {"-3", "usb"}};
  CameraModel m(1, [&](const std::string& key) {
    auto at = found.find(key);
    return at != found.end() ? at->second : std::string();
  });
  struct Step {
    const char* name;
    std::vector<std::pair<std::string, bool>> items;  // name as the engine sends it, connected
    std::map<std::string, std::string> found;         // what discovery says now
    std::vector<PhoneRow> shown;
  } steps[] = {
      {"none linked",
       {{"Pixel", false}, {"Galaxy", false}},
       {{"7", "wifi"}, {"-3", "usb"}},
       {{"7", "Pixel", "wifi", false}, {"-3", "Galaxy", "usb", false}}},
      {"the linked phone's name wins",
       {{"Pixel [USB]", true}, {"Galaxy", false}},
       {{"7", "wifi"}, {"-3", "usb"}},
       {{"7", "Pixel", "usb", true}, {"-3", "Galaxy", "usb", false}}},
      {"discovery no longer knows: the last answer stays",
       {{"Pixel", false}, {"Galaxy", false}},
       {},
       {{"7", "Pixel", "usb", false}, {"-3", "Galaxy", "usb", false}}},
      {"unplugged: found on the network now",
       {{"Pixel", false}, {"Galaxy", false}},
       {{"-3", "wifi"}},
       {{"7", "Pixel", "usb", false}, {"-3", "Galaxy", "wifi", false}}},
  };
  Clock::time_point t = Clock::now();
  m.Status(0, ZELVO_STATUS_STREAMING, t);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    found = step.found;
    int32_t position = 0;
    for (const auto& [name, connected] : step.items) {
      m.PhoneItem(0, position, position == 0 ? "7" : "-3", name, connected, t);
      ++position;
    }
    t += CameraModel::kListQuiet;
    m.Tick(t);
    EXPECT_EQ(m.View(0).phones, step.shown);
    t += milliseconds(100);
  }
}

TEST(CameraModel, TheEndOfALinkClearsWhatCameFromThePhone) {
  CameraModel m(1);
  const Clock::time_point t = Clock::now();
  m.Status(0, ZELVO_STATUS_STREAMING, t);
  m.PhoneItem(0, 0, "7", "Pixel [WiFi]", true, t);
  m.Tick(t + CameraModel::kListQuiet);
  m.VideoSize(0, 640, 480);
  m.Control(0, 10, 3);
  m.Format(0, 6);
  auto changes = m.Status(0, ZELVO_STATUS_IDLE, t + milliseconds(500));
  EXPECT_EQ(Names(changes, 0), (std::vector<std::string>{"Status", "StatusText", "Phones",
                                                         "PhoneKey", "VideoWidth", "VideoHeight"}));
  const CameraView& v = m.View(0);
  EXPECT_EQ(v.statusText, "looking for a phone");
  EXPECT_TRUE(v.phones.empty());
  EXPECT_EQ(v.phoneKey, "");
  // What the host chose and the phone's last control values stay.
  EXPECT_EQ(v.formatIndex, 6);
  EXPECT_EQ(v.controls, (std::map<int32_t, int32_t>{{10, 3}}));
  // Reports of engines the model does not have change nothing.
  EXPECT_TRUE(m.Status(1, ZELVO_STATUS_STREAMING, t).empty());
  EXPECT_TRUE(m.PhoneItem(-1, 0, "1", "x", true, t).empty());
  EXPECT_TRUE(m.Control(4, 2, 2).empty());
  // A repeated value is no change.
  EXPECT_TRUE(m.Control(0, 10, 3).empty());
  EXPECT_EQ(Names(m.Control(0, 10, 4), 0), (std::vector<std::string>{"Controls"}));
  EXPECT_EQ(Names(m.Status(0, ZELVO_STATUS_OPEN_FAILED, t), 0),
            (std::vector<std::string>{"Status", "StatusText"}));
  EXPECT_TRUE(m.View(0).statusText.starts_with("open failed: ")) << m.View(0).statusText;
}

TEST(FormatBySize, SizesOfTheTableAndTextsThatAreNotSizes) {
  struct Case {
    const char* text;
    int32_t index;  // -1: refused
    const char* error;
  };
  for (const Case& c : {
           Case{"1920x1080", 6, ""},
           Case{"640x360", 1, ""},
           Case{"3840x2160", 8, ""},
           Case{"0x0", -1, "format: no format is 0x0 (there are 640x360, "},
           Case{"1920x1081", -1, "format: no format is 1920x1081"},
           Case{"1920x", -1, "format: \"1920x\" is neither a format index nor a size WxH"},
           Case{"x1080", -1, "is neither"},
           Case{"1920x1080x1", -1, "is neither"},
           Case{"-640x360", -1, "is neither"},
           Case{"99999999999x1", -1, "is neither"},
       }) {
    std::string error;
    std::optional<int32_t> index = FormatBySize(c.text, FormatTable(), &error);
    if (c.index >= 0) {
      EXPECT_EQ(index, c.index) << c.text;
    } else {
      EXPECT_FALSE(index) << c.text;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

// BGRA rows with a different value in each pixel: x + 1000 * y.
std::vector<uint32_t> Numbered(uint32_t width, uint32_t height) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) pixels[y * width + x] = x + 1000 * y;
  }
  return pixels;
}

TEST(PreviewRing, AClientReadsTheNewestFrameThroughItsReadOnlyDescriptor) {
  PreviewRing ring;
  std::string error;
  ASSERT_TRUE(ring.Create(4, 3, &error)) << error;
  platform::UniqueFd fd = ring.ReadOnlyFd(&error);
  ASSERT_TRUE(fd) << error;
  const int client = fd.get().value;
  // The client cannot write, grow or shrink it.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, client, 0), MAP_FAILED);
  EXPECT_NE(ftruncate(client, 0), 0);
  EXPECT_EQ(fcntl(client, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);

  previewring::PreviewRingReader reader;
  ASSERT_TRUE(reader.Map(client, &error)) << error;
  EXPECT_EQ(reader.Width(), 4u);
  EXPECT_EQ(reader.Height(), 3u);
  EXPECT_EQ(reader.Stride(), 16u);
  std::vector<uint8_t> frame;
  EXPECT_EQ(reader.Latest(&frame), 0u);  // none yet

  // Rows of the source are `pitch` bytes apart, wider than the picture.
  std::vector<uint32_t> source(6 * 3);
  for (uint64_t n = 1; n <= 5; ++n) {  // round the ring more than once
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 4; ++x)
        source[y * 6 + x] = static_cast<uint32_t>(n * 100 + y * 4 + x);
    }
    ring.Publish(reinterpret_cast<const uint8_t*>(source.data()), 4, 3, 6 * 4);
    ASSERT_EQ(reader.Latest(&frame), n);
    ASSERT_EQ(frame.size(), 48u);
    const auto* got = reinterpret_cast<const uint32_t*>(frame.data());
    for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(got[i], n * 100 + i) << "frame " << n;
  }
}

TEST(PreviewRing, APictureOfAnotherSizeIsScaledToTheRingsByNearestPixel) {
  PreviewRing ring;
  std::string error;
  ASSERT_TRUE(ring.Create(2, 2, &error)) << error;
  std::vector<uint32_t> big = Numbered(4, 4);
  ring.Publish(reinterpret_cast<const uint8_t*>(big.data()), 4, 4, 16);
  platform::UniqueFd fd = ring.ReadOnlyFd(&error);
  previewring::PreviewRingReader reader;
  ASSERT_TRUE(reader.Map(fd.get().value, &error)) << error;
  std::vector<uint8_t> frame;
  ASSERT_EQ(reader.Latest(&frame), 1u);
  const auto* got = reinterpret_cast<const uint32_t*>(frame.data());
  // Pixel centres: ring column 0 samples source column 1, column 1 samples 3.
  EXPECT_EQ(std::vector<uint32_t>(got, got + 4), (std::vector<uint32_t>{1001, 1003, 3001, 3003}));
  // Bad input is not published.
  ring.Publish(nullptr, 4, 4, 16);
  ring.Publish(reinterpret_cast<const uint8_t*>(big.data()), 4, 4, 8);  // pitch < a row
  EXPECT_EQ(ring.Frames(), 1u);
}

TEST(PreviewRing, SizesAndAreasThatAreRefused) {
  PreviewRing ring;
  std::string error;
  EXPECT_FALSE(ring.Create(0, 10, &error));
  EXPECT_FALSE(ring.Create(10, 9000, &error));
  EXPECT_EQ(error, "a preview frame must be 1 to 8192 pixels each way");
  // A reader refuses an area that is not a ring.
  int junk = memfd_create("junk", MFD_CLOEXEC);
  ASSERT_GE(junk, 0);
  ASSERT_EQ(ftruncate(junk, 8192), 0);
  previewring::PreviewRingReader reader;
  EXPECT_FALSE(reader.Map(junk, &error));
  EXPECT_EQ(error,
            "the preview area is not a ring of frames: it does not start with the preview ring's "
            "mark");
  ASSERT_EQ(ftruncate(junk, 16), 0);
  EXPECT_FALSE(reader.Map(junk, &error));
  EXPECT_EQ(error, "the preview area is too small (16 bytes)");
  close(junk);
}

// A ring written by hand, as a hostile or broken writer could: a 4 x 2
// frame of 32 bytes per 4096-byte slot, three slots. The test keeps a
// writable mapping; the reader gets the same memory.
struct ForgedRing {
  static constexpr size_t kSlot = 4096;
  int fd = memfd_create("forged", MFD_CLOEXEC);
  size_t size = previewring::kHeaderSize + 3 * kSlot;
  uint8_t* map = nullptr;
  ForgedRing() {
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return;
    map = static_cast<uint8_t*>(m);
    Put32(0, previewring::kMagic);
    Put32(4, previewring::kHeaderSize);
    Put32(8, 4);
    Put32(12, 2);
    Put32(16, 16);
    Put32(20, 3);
    Put64(24, kSlot);
  }
  ~ForgedRing() {
    if (map != nullptr) munmap(map, size);
    if (fd >= 0) close(fd);
  }
  void Put32(size_t at, uint32_t v) { std::memcpy(map + at, &v, 4); }
  void Put64(size_t at, uint64_t v) { std::memcpy(map + at, &v, 8); }
  // Frame n, every byte n, in its slot, made the latest.
  void Publish(uint64_t n) {
    const size_t slot = (n - 1) % 3;
    std::memset(map + previewring::kHeaderSize + slot * kSlot, static_cast<int>(n), 32);
    Put64(previewring::kSequenceOffset + 8 * slot, n);
    Put64(previewring::kLatestOffset, n);
  }
};

// Sizes whose products or sums wrap 64 or 32 bits must not pass as an area
// that fits: each would send the reader's copy outside the mapping.
TEST(PreviewRingReader, AHeaderWhoseSizesWrapIsRefused) {
  struct Case {
    const char* name;
    size_t offset;
    uint64_t value;
    bool wide;  // a 64-bit field
    const char* why;
  } cases[] = {
      // 3 x 0x5555555555555556 = 2^64 + 2: wraps to 2 bytes of slots.
      {"slot size times three wraps", 24, 0x5555555555555556ull, true, "3 slots do not fit"},
      {"slot size 2^63 with two slots wraps to 0", 20, 2, false, nullptr},
      {"slot size of all ones", 24, ~0ull, true, "3 slots do not fit"},
      {"stride of all ones", 16, 0xFFFFFFFFu, false, "3 slots do not fit"},
      {"width times four wraps 32 bits", 8, 0x40000001u, false, "frame size"},
      {"header size of all ones", 4, 0xFFFFFFFFu, false, "does not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgedRing ring;
    ASSERT_NE(ring.map, nullptr);
    if (c.why == nullptr) {
      // Two slots of 2^63 bytes: 2 x 2^63 wraps to 0.
      ring.Put32(20, 2);
      ring.Put64(24, 1ull << 63);
    } else if (c.wide) {
      ring.Put64(c.offset, c.value);
    } else {
      ring.Put32(c.offset, static_cast<uint32_t>(c.value));
    }
    previewring::PreviewRingReader reader;
    std::string error;
    EXPECT_FALSE(reader.Map(ring.fd, &error));
    EXPECT_NE(error.find(c.why != nullptr ? c.why : "2 slots do not fit"), std::string::npos)
        << error;
    EXPECT_FALSE(reader.Mapped());
    std::vector<uint8_t> frame;
    EXPECT_EQ(reader.Latest(&frame), 0u);
  }
}

// The writer changes the header after the reader checked it: the reader
// keeps the geometry it checked and never copies past the area.
TEST(PreviewRingReader, AHeaderChangedAfterTheCheckIsNotBelieved) {
  ForgedRing ring;
  ASSERT_NE(ring.map, nullptr);
  previewring::PreviewRingReader reader;
  std::string error;
  ASSERT_TRUE(reader.Map(ring.fd, 16, &error)) << error;
  ring.Publish(1);
  ring.Put32(12, 8192);         // height
  ring.Put32(16, 0xFFFFFFFFu);  // stride
  ring.Put64(24, 1ull << 40);   // slot size
  ring.Publish(5);              // slot 1
  std::vector<uint8_t> frame;
  ASSERT_EQ(reader.Latest(&frame), 5u);
  EXPECT_EQ(reader.Height(), 2u);
  EXPECT_EQ(reader.Stride(), 16u);
  ASSERT_EQ(frame.size(), 32u);
  EXPECT_EQ(frame, std::vector<uint8_t>(32, 5));
}

}  // namespace
}  // namespace zelvo::host
