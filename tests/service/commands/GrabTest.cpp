// `zelvo-devices grab` against the real service: frames written through the
// engine's own client, taken back as a PNG (read with the tests' PNG reader)
// and as raw bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "service/DeviceCalls.h"
#include "support/DeviceService.h"
#include "support/PngFile.h"

namespace zelvo::test {
namespace {

using nlohmann::json;

// Writes frames to one camera from a thread of its own, opened by name and
// attached as the engine does: the n-th frame (from 1) is frameFor(n). Stops
// and joins when destroyed. Made and destroyed on the test's thread.
class FrameWriter {
 public:
  // Returns once the writer is attached (or failed): from then on the
  // camera shows the writer's frames, never the service's own picture for a
  // camera nothing feeds. `afterAttach`, when given, runs on the writer's
  // thread once it is attached and gives the number of its first frame.
  FrameWriter(int camera, std::function<std::vector<uint8_t>(uint64_t)> frameFor,
              std::function<uint64_t()> afterAttach = nullptr)
      : thread_([this, camera, frameFor = std::move(frameFor),
                 afterAttach = std::move(afterAttach)] { Run(camera, frameFor, afterAttach); }) {
    std::unique_lock<std::mutex> lock(lock_);
    started_.wait_for(lock, std::chrono::seconds(20), [this] { return attached_; });
  }
  ~FrameWriter() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Whether opening, attaching or a write failed. Any thread.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  void Run(int camera, const std::function<std::vector<uint8_t>(uint64_t)>& frameFor,
           const std::function<uint64_t()>& afterAttach) {
    auto device = OpenByName(CameraName(camera));
    auto index = static_cast<uint32_t>(camera);
    const bool ok = device && Call(*device, kAttach, Words({100, index})).ok;
    if (!ok) failed_.store(true, std::memory_order_release);
    const uint64_t first = ok && afterAttach ? afterAttach() : 1;
    {
      std::lock_guard<std::mutex> lock(lock_);
      attached_ = true;
    }
    started_.notify_all();
    if (!ok) return;
    for (uint64_t n = first; !stop_.load(std::memory_order_acquire); ++n) {
      if (!Call(*device, kWrite + 4 * index, frameFor(n), 28).ok) {
        failed_.store(true, std::memory_order_release);
        return;
      }
      // About a fast camera's pace; leaves the machine to the command.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::atomic<bool> stop_{false};    // release by the test's thread, acquire by the writer
  std::atomic<bool> failed_{false};  // release by the writer, acquire by the test
  std::mutex lock_;
  std::condition_variable started_;  // with lock_
  bool attached_ = false;            // guarded by lock_: attached, or failed to
  std::thread thread_;               // last: starts once the fields above exist
};

// A frame and the picture a person should see in it.
struct Picture {
  std::vector<uint8_t> frame;
  std::vector<uint8_t> rgb;  // top row first, R, G, B
};

using Colour = std::array<uint8_t, 3>;

// An RGB24 frame of colour(x, y), stored B, G, R, rows top first or bottom first.
Picture RgbPicture(int width, int height, bool bottomUp,
                   const std::function<Colour(int x, int y)>& colour) {
  Picture p;
  p.frame.resize(static_cast<size_t>(width) * height * 3);
  p.rgb.resize(p.frame.size());
  for (int y = 0; y < height; ++y) {
    int stored = bottomUp ? height - 1 - y : y;
    for (int x = 0; x < width; ++x) {
      Colour c = colour(x, y);
      size_t shown = (static_cast<size_t>(y) * width + x) * 3;
      size_t at = (static_cast<size_t>(stored) * width + x) * 3;
      std::copy(c.begin(), c.end(), p.rgb.begin() + static_cast<ptrdiff_t>(shown));
      p.frame[at] = c[2];
      p.frame[at + 1] = c[1];
      p.frame[at + 2] = c[0];
    }
  }
  return p;
}

// BT.601 limited range in floating point, rounded and clamped.
Colour YuvReference(int y, int u, int v) {
  double c = 1.164383 * (y - 16), d = u - 128, e = v - 128;
  auto clamp = [](double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0l, 255l));
  };
  return {clamp(c + 1.596027 * e), clamp(c - 0.391762 * d - 0.812968 * e), clamp(c + 2.017232 * d)};
}

// A YUY2 frame of the given Y0 U Y1 V groups, top row first, width / 2 a row.
Picture Yuy2Picture(int width, const std::vector<std::array<uint8_t, 4>>& groups) {
  Picture p;
  for (const auto& g : groups) {
    p.frame.insert(p.frame.end(), g.begin(), g.end());
    for (int y : {g[0], g[2]}) {
      Colour c = YuvReference(y, g[1], g[3]);
      p.rgb.insert(p.rgb.end(), c.begin(), c.end());
    }
  }
  EXPECT_EQ(groups.size() * 2 % static_cast<size_t>(width), 0u);
  return p;
}

struct PictureCase {
  std::string name;
  std::string format;
  std::string camera;  // as given to grab
  int cameraIndex;
  Picture picture;
  int tolerance;   // per channel
  int idatChunks;  // at least
};
void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << c.name;
}

class GrabbedPictures : public testing::TestWithParam<PictureCase> {};

TEST_P(GrabbedPictures, ThePngShowsThePictureAndTheRawFileHoldsTheFrame) {
  const PictureCase& c = GetParam();
  DeviceService service({"--format", c.format});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string png = service.Environment().Root() + "/frame.png";
  std::string raw = service.Environment().Root() + "/frame.raw";
  CommandResult grab;
  {
    FrameWriter writer(c.cameraIndex, [&c](uint64_t) { return c.picture.frame; });
    grab = service.Run({"grab", c.camera, "--png", png, "--raw", raw});
    EXPECT_FALSE(writer.Failed());
  }
  ASSERT_EQ(grab.exitCode, 0) << grab.err;
  auto values = NamedValues(grab.out);
  std::string width = c.format.substr(0, c.format.find('x'));
  std::string height = c.format.substr(width.size() + 1, c.format.find(':') - width.size() - 1);
  EXPECT_EQ(values["width"], width) << grab.out;
  EXPECT_EQ(values["height"], height) << grab.out;
  EXPECT_EQ(values["format"], c.format.find("yuy2") != std::string::npos ? "yuy2" : "rgb24");
  EXPECT_EQ(values["bytes"], std::to_string(c.picture.frame.size()));
  EXPECT_GE(std::stoull(values.at("sequence")), 1u);

  EXPECT_TRUE(ReadFileBytes(raw) == std::string(c.picture.frame.begin(), c.picture.frame.end()));
  PngPicture picture = ReadPng(ReadFileBytes(png));
  ASSERT_EQ(picture.error, "");
  EXPECT_FALSE(picture.alpha);
  EXPECT_EQ(std::to_string(picture.width), width);
  EXPECT_EQ(picture.height, static_cast<uint32_t>(std::abs(std::stoi(height))));
  EXPECT_GE(picture.idatChunks, c.idatChunks);
  ASSERT_EQ(picture.pixels.size(), c.picture.rgb.size());
  size_t wrong = 0;
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    if (std::abs(picture.pixels[i] - c.picture.rgb[i]) <= c.tolerance) continue;
    // The first few are enough to see what went wrong.
    if (++wrong <= 5) {
      ADD_FAILURE() << "pixel " << i / 3 << " channel "
                    << "RGB"[i % 3] << ": " << int{picture.pixels[i]} << " instead of "
                    << int{c.picture.rgb[i]};
    }
  }
  EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, GrabbedPictures,
    testing::Values(PictureCase{"Rgb24TopRowFirst", "6x4:rgb24:30", "0", 0,
                                RgbPicture(6, 4, false,
                                           [](int x, int y) {
                                             return Colour{
                                                 static_cast<uint8_t>(x * 40 + y),
                                                 static_cast<uint8_t>(200 - y * 50 + x),
                                                 static_cast<uint8_t>((x * y * 31 + 7) % 256)};
                                           }),
                                0, 1},
                    PictureCase{"Rgb24BottomRowFirst", "6x-4:rgb24:30", "Zelvo Webcam #2", 1,
                                RgbPicture(6, 4, true,
                                           [](int x, int y) {
                                             return Colour{
                                                 static_cast<uint8_t>(x * 40 + y),
                                                 static_cast<uint8_t>(200 - y * 50 + x),
                                                 static_cast<uint8_t>((x * y * 31 + 7) % 256)};
                                           }),
                                0, 1},
                    // Black, white, strong colours, and inputs past the legal range that
                    // must clamp rather than wrap.
                    PictureCase{"Yuy2", "8x2:yuy2:30", "3", 3,
                                Yuy2Picture(8, {{16, 128, 235, 128},
                                                {81, 90, 82, 240},
                                                {41, 240, 40, 110},
                                                {170, 166, 169, 16},
                                                {255, 255, 0, 255},
                                                {0, 0, 128, 0},
                                                {235, 16, 16, 240},
                                                {126, 128, 127, 128}}),
                                2, 1},
                    // Noise does not compress: the rows take several IDAT chunks.
                    PictureCase{"LargeNoisyRgb24", "1280x720:rgb24:30", "0", 0,
                                RgbPicture(1280, 720, false,
                                           [](int x, int y) {
                                             uint32_t h = (static_cast<uint32_t>(x) * 2654435761u) ^
                                                          (static_cast<uint32_t>(y) * 40503u);
                                             h ^= h >> 13;
                                             h *= 0x5bd1e995u;
                                             return Colour{static_cast<uint8_t>(h),
                                                           static_cast<uint8_t>(h >> 8),
                                                           static_cast<uint8_t>(h >> 16)};
                                           }),
                                0, 2}),
    [](const testing::TestParamInfo<PictureCase>& param) { return param.param.name; });

// Frame n of a 16 × 8 RGB24 camera: the bytes name the frame.
constexpr const char* kSmallFormat = "16x8:rgb24:30";
std::vector<uint8_t> Numbered(uint64_t n) {
  std::vector<uint8_t> frame(16 * 8 * 3);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>(i < 8 ? n >> (8 * i) : n * 7 + i);
  }
  return frame;
}

// The sequence number of the camera's last frame: the frames engines wrote
// and the service's own pictures for a camera nothing feeds.
uint64_t FramesShown(const DeviceService& service, int camera) {
  json status = service.Status();
  if (!status.is_object()) return 0;
  const json& c = status["cameras"][camera];
  return c["frames"].get<uint64_t>() + c.value("standInFrames", uint64_t{0});
}

TEST(Grab, WaitFramesZeroTakesTheLastFrameKept) {
  DeviceService service({"--format", kSmallFormat});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = OpenByName(CameraName(2));
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(Call(*camera, kAttach, Words({100, 2})).ok);
  for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(Call(*camera, kWrite + 8, Numbered(n), 28).ok);
  // Of another size: answered, not kept.
  ASSERT_TRUE(Call(*camera, kWrite + 8, std::vector<uint8_t>(100, 1), 28).ok);

  std::string raw = service.Environment().Root() + "/last.raw";
  for (int twice = 0; twice < 2; ++twice) {
    CommandResult grab =
        service.Run({"grab", "Zelvo Webcam #3", "--raw", raw, "--wait-frames", "0"});
    ASSERT_EQ(grab.exitCode, 0) << grab.err;
    EXPECT_EQ(NamedValues(grab.out)["sequence"], "3") << grab.out;
    std::vector<uint8_t> third = Numbered(3);
    EXPECT_TRUE(ReadFileBytes(raw) == std::string(third.begin(), third.end()));
  }
}

TEST(Grab, WaitFramesCountsTheFramesKeptAfterItStarts) {
  DeviceService service({"--format", kSmallFormat});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string raw = service.Environment().Root() + "/frame.raw";
  // No option: the next frame; then counts that need several.
  for (auto [option, count] :
       {std::pair<std::string, uint64_t>{"", 1}, {"1", 1}, {"4", 4}, {"25", 25}}) {
    std::atomic<uint64_t> before{0};
    std::vector<std::string> args = {"grab", "0", "--raw", raw};
    if (!option.empty()) args.insert(args.end(), {"--wait-frames", option});
    CommandResult grab;
    {
      // Numbered on from the frames the camera showed before the writer
      // attached (its own and the service's), so that frame n has sequence n.
      FrameWriter writer(
          0, [](uint64_t n) { return Numbered(n); },
          [&] {
            before = FramesShown(service, 0);
            return before + 1;
          });
      grab = service.Run(args);
      EXPECT_FALSE(writer.Failed());
    }
    ASSERT_EQ(grab.exitCode, 0) << grab.err;
    uint64_t sequence = std::stoull(NamedValues(grab.out).at("sequence"));
    EXPECT_GE(sequence, before + count) << "--wait-frames " << option;
    EXPECT_LE(sequence, FramesShown(service, 0));
    std::vector<uint8_t> expected = Numbered(sequence);
    EXPECT_TRUE(ReadFileBytes(raw) == std::string(expected.begin(), expected.end()))
        << "the bytes are those of frame " << sequence;
  }
}

TEST(Grab, WithoutAFrameInTimeItExitsWithOneAndWritesNothing) {
  DeviceService service({"--format", kSmallFormat});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string png = service.Environment().Root() + "/none.png";
  struct Case {
    std::vector<std::string> options;
    bool wrongSizeFrames;  // written meanwhile, never kept
    std::string message;
  };
  // An engine is attached throughout: without one the camera shows a
  // picture of the service's own to a reader that waits.
  auto engine = OpenByName(CameraName(0));
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(Call(*engine, kAttach, Words({100, 0})).ok);
  for (const Case& c :
       {Case{{"--wait-frames", "0"}, false, "camera 0 has kept no frame yet"},
        Case{{"--timeout-ms", "200"}, false, "no frame from camera 0 within 200 ms"},
        Case{{"--timeout-ms", "300"}, true, "no frame from camera 0 within 300 ms"}}) {
    std::vector<std::string> args = {"grab", "0", "--png", png};
    args.insert(args.end(), c.options.begin(), c.options.end());
    CommandResult grab;
    if (c.wrongSizeFrames) {
      FrameWriter writer(0, [](uint64_t) { return std::vector<uint8_t>(16 * 8 * 2, 9); });
      grab = service.Run(args);
    } else {
      grab = service.Run(args);
    }
    EXPECT_EQ(grab.exitCode, 1) << c.message;
    EXPECT_EQ(grab.out, "");
    EXPECT_EQ(grab.err, "zelvo-devices: " + c.message + "\n");
    EXPECT_EQ(access(png.c_str(), F_OK), -1) << "no PNG is written";
  }
}

TEST(Grab, ACameraThatIsNotServedOrNoServiceExitsWithOne) {
  {
    DeviceService service({"--without", "cameras"});
    ASSERT_TRUE(service.Ready()) << service.Failure();
    CommandResult grab = service.Run({"grab", "1", "--raw", service.Environment().Root() + "/x"});
    EXPECT_EQ(grab.exitCode, 1);
    EXPECT_NE(grab.err.find("camera 1 is not served"), std::string::npos) << grab.err;
  }
  TestEnvironment environment;
  CommandResult grab =
      RunProgram(DeviceService::Program(), {"grab", "0", "--png", environment.Root() + "/x.png"});
  EXPECT_EQ(grab.exitCode, 1);
  EXPECT_EQ(grab.err, "zelvo-devices: the device service is not running\n");
}

class GrabUsage : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(GrabUsage, ExitsWithTwoAndOneLineOnStderr) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::vector<std::string> args = {"grab"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  CommandResult grab = service.Run(args);
  EXPECT_EQ(grab.exitCode, 2);
  EXPECT_EQ(grab.out, "");
  ASSERT_FALSE(grab.err.empty());
  EXPECT_EQ(grab.err.find('\n'), grab.err.size() - 1) << grab.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, GrabUsage,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"0"},
                    std::vector<std::string>{"--png", "a.png"},
                    std::vector<std::string>{"4", "--png", "a.png"},
                    std::vector<std::string>{"zelvo webcam", "--png", "a.png"},
                    std::vector<std::string>{"0", "1", "--png", "a.png"},
                    std::vector<std::string>{"0", "--png"},
                    std::vector<std::string>{"0", "--png", ""},
                    std::vector<std::string>{"0", "--png", "a.png", "--png", "b.png"},
                    std::vector<std::string>{"0", "--jpeg", "a.jpg"},
                    std::vector<std::string>{"0", "--raw", "a", "--wait-frames", "-1"},
                    std::vector<std::string>{"0", "--raw", "a", "--wait-frames", "two"},
                    std::vector<std::string>{"0", "--raw", "a", "--timeout-ms", "-5"},
                    std::vector<std::string>{"0", "--raw", "a", "--timeout-ms", "600001"}));

}  // namespace
}  // namespace zelvo::test
