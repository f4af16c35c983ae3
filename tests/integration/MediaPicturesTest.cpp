// Pictures end to end through real processes: the phone simulator streams
// its H.264 test pattern to an engine, and a program reading the virtual
// camera of the device service gets the phone's own picture, in both camera
// formats and at every size the phone offers, also after the camera's
// readers ask for another size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhonePicture.h"
#include "support/PhoneProcess.h"
#include "support/PhoneStream.h"

namespace zelvo::engine {
namespace {

constexpr const char* kPhoneIdHex = "3c000000000000000000000000000003";
constexpr const char* kModes = "640x480@30,1280x720@30,1920x1080@30,3840x2160@30";
constexpr float kFps = 30.0f;
// Patience for the largest mode, where the simulator encodes slowly.
constexpr int kPatienceMs = 90000;

link::PhoneId PhoneId() {
  return test::MakePhoneId(0x3c, 0x03);
}

// Tells the engine about the simulator as a network discovery would.
void Announce(Engine& e, const test::PhoneProcess& phone) {
  test::AnnounceOnLoopback(e, PhoneId(), phone.LinkPort());
}

using test::IsEvent;

// The phone started (or changed) its stream to width x height.
test::PhoneProcess::Match StreamAt(int width, int height) {
  return [=](const nlohmann::json& j) {
    return (IsEvent(j, "stream_started") || IsEvent(j, "stream_changed")) &&
           j.value("width", 0) == width && j.value("height", 0) == height;
  };
}

// The phone sent frame `number` (modulo the frame code's range) at width x height.
bool PhoneSentFrame(test::PhoneProcess& phone, int number, int width, int height) {
  for (const nlohmann::json& j : phone.Events()) {
    if (IsEvent(j, "sent") && j.value("message", "") == "video_packet" &&
        j.value("frame", -1) % 65536 == number && j.value("width", 0) == width &&
        j.value("height", 0) == height) {
      return true;
    }
  }
  return false;
}

struct Grabbed {
  int width = 0, height = 0;
  std::string format;
  std::vector<uint8_t> pixels;
  std::string error;  // empty when the grab worked
};

// One frame as a program reading camera 0 sees it, the `waitFrames`-th
// written after the request.
Grabbed GrabFrame(const test::DeviceService& service, int waitFrames) {
  Grabbed g;
  const std::string raw = service.Environment().Root() + "/grab.raw";
  test::CommandResult r = service.Run({"grab", "0", "--raw", raw, "--wait-frames",
                                       std::to_string(waitFrames), "--timeout-ms", "60000"});
  if (r.exitCode != 0) {
    g.error = "grab failed: " + r.err;
    return g;
  }
  auto values = test::NamedValues(r.out);
  if (values.empty()) {
    g.error = "grab printed: " + r.out;
    return g;
  }
  g.width = std::stoi(values["width"]);
  g.height = std::stoi(values["height"]);
  g.format = values["format"];
  std::string bytes = test::ReadFileBytes(raw);
  g.pixels.assign(bytes.begin(), bytes.end());
  return g;
}

// Checks that a grabbed frame is a picture the phone sent at this size and
// matches the phone's source picture of that frame; its PSNR in dB.
double ExpectPhonePicture(test::PhoneProcess& phone, const Grabbed& g, int width, int height,
                          bool yuy2) {
  EXPECT_EQ(g.width, width);
  EXPECT_EQ(g.height, height);
  EXPECT_EQ(g.format, yuy2 ? "yuy2" : "rgb24");
  const size_t bytes = static_cast<size_t>(width) * height * (yuy2 ? 2 : 3);
  if (g.pixels.size() != bytes) {
    ADD_FAILURE() << "the frame has " << g.pixels.size() << " bytes, not " << bytes;
    return 0.0;
  }
  const int number = test::ReadPhoneFrameNumber(g.pixels.data(), width, height, yuy2);
  if (number < 0) {
    ADD_FAILURE() << "the frame carries no frame code";
    return 0.0;
  }
  EXPECT_TRUE(PhoneSentFrame(phone, number, width, height))
      << "frame " << number << " was not sent at " << width << "x" << height;
  std::vector<uint8_t> expected = test::ToCameraPixels(
      test::PhoneSourcePicture(width, height, static_cast<uint64_t>(number), kFps), yuy2);
  if (expected.size() != bytes) {
    ADD_FAILURE() << "no reference picture";
    return 0.0;
  }
  return test::Psnr(g.pixels.data(), expected.data(), bytes);
}

struct PictureCase {
  const char* name;
  int width, height;
  bool yuy2;
};

std::string FormatText(int width, int height, bool yuy2) {
  return std::to_string(width) + "x" + std::to_string(height) + (yuy2 ? ":yuy2:30" : ":rgb24:30");
}

class MediaPictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(MediaPictures, AGrabbedFrameIsThePhonesPicture) {
  const PictureCase& c = GetParam();
  test::DeviceService service({"--format", FormatText(c.width, c.height, c.yuy2)});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  test::PhoneProcess phone(
      {"--id", kPhoneIdHex, "--name", "Pictures", "--modes", kModes, "--no-audio"});
  ASSERT_TRUE(phone.Ready());
  Engine e(0, nullptr);
  ASSERT_TRUE(e.Open());
  Announce(e, phone);
  // The engine asks for the camera's size, which the phone offers.
  ASSERT_TRUE(phone.WaitFor(StreamAt(c.width, c.height), kPatienceMs));
  ASSERT_TRUE(phone.WaitFor(
      [](const nlohmann::json& j) { return IsEvent(j, "frame_ack") && j.value("matched", false); },
      kPatienceMs));
  Grabbed g = GrabFrame(service, 3);
  ASSERT_TRUE(g.error.empty()) << g.error;
  double psnr = ExpectPhonePicture(phone, g, c.width, c.height, c.yuy2);
  RecordProperty("psnr_db", std::to_string(psnr));
  EXPECT_GT(psnr, 30.0);
  e.Stop();
}

INSTANTIATE_TEST_SUITE_P(CameraFormats, MediaPictures,
                         ::testing::Values(PictureCase{"Rgb24_640x480", 640, 480, false},
                                           PictureCase{"Yuy2_640x480", 640, 480, true},
                                           PictureCase{"Rgb24_1280x720", 1280, 720, false},
                                           PictureCase{"Yuy2_1280x720", 1280, 720, true},
                                           PictureCase{"Rgb24_1920x1080", 1920, 1080, false},
                                           PictureCase{"Yuy2_1920x1080", 1920, 1080, true},
                                           PictureCase{"Rgb24_3840x2160", 3840, 2160, false},
                                           PictureCase{"Yuy2_3840x2160", 3840, 2160, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The camera's readers ask for another size while the phone streams: the
// engine asks the phone for it on its own, and the phone's new pictures
// reach the camera at that size.
TEST(MediaFormatChange, ANewCameraSizeBringsTheMatchingPhoneMode) {
  test::DeviceService service({"--format", "640x480:rgb24:30"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  test::PhoneProcess phone(
      {"--id", kPhoneIdHex, "--name", "Pictures", "--modes", kModes, "--no-audio"});
  ASSERT_TRUE(phone.Ready());
  Engine e(0, nullptr);
  ASSERT_TRUE(e.Open());
  Announce(e, phone);
  ASSERT_TRUE(phone.WaitFor(StreamAt(640, 480), kPatienceMs));
  Grabbed before = GrabFrame(service, 3);
  ASSERT_TRUE(before.error.empty()) << before.error;
  EXPECT_GT(ExpectPhonePicture(phone, before, 640, 480, false), 30.0);
  const size_t requestsBefore = phone.Count("format_request");

  const double changedAt = platform::MonotonicSeconds();
  ASSERT_EQ(service.Run({"set-format", "0", FormatText(1280, 720, false)}).exitCode, 0);
  ASSERT_TRUE(phone.WaitFor(
      [](const nlohmann::json& j) {
        return IsEvent(j, "format_request") && j.value("width", 0) == 1280 &&
               j.value("height", 0) == 720 && j.value("accepted", false);
      },
      kPatienceMs));
  const double requestAfter = platform::MonotonicSeconds() - changedAt;
  RecordProperty("format_request_after_ms", std::to_string(static_cast<int>(requestAfter * 1000)));
  std::printf("FormatRequest %.0f ms after set-format\n", requestAfter * 1000);
  // One new request for the one change.
  EXPECT_EQ(phone.Count("format_request"), requestsBefore + 1);

  ASSERT_TRUE(phone.WaitFor(StreamAt(1280, 720), kPatienceMs));
  // Frames already under way at the old size may still be written: a few later one.
  Grabbed after = GrabFrame(service, 10);
  ASSERT_TRUE(after.error.empty()) << after.error;
  double psnr = ExpectPhonePicture(phone, after, 1280, 720, false);
  RecordProperty("psnr_db", std::to_string(psnr));
  EXPECT_GT(psnr, 30.0);
  e.Stop();
}

// Streams at a real phone's bit rate, from the busy pattern encoded live
// or from a recording of it replayed: the engine decodes them, and the
// camera's reader gets the picture whose frame code it carries.
struct BusyStreamCase {
  const char* name;
  bool file;  // --video FILE of a recording, else --bitrate
};

TEST(MediaBusyStreams, ABusyStreamAtAPhonesBitRateReachesTheCamera) {
  constexpr int kWidth = 1280, kHeight = 720, kRecorded = 45;
  for (const BusyStreamCase c : {BusyStreamCase{"live", false}, BusyStreamCase{"file", true}}) {
    SCOPED_TRACE(c.name);
    test::DeviceService service({"--format", FormatText(kWidth, kHeight, true)});
    ASSERT_TRUE(service.Ready()) << service.Failure();
    std::vector<std::string> args = {"--id", kPhoneIdHex, "--name", "Busy", "--no-audio"};
    if (c.file) {
      const std::string path = service.Environment().Root() + "/recording.h264";
      ASSERT_TRUE(test::WriteAnnexBFile(
          path, test::EncodePhoneStream(kWidth, kHeight, kFps, kRecorded, 4000000)));
      args.insert(args.end(), {"--video", path});
    } else {
      args.insert(args.end(), {"--bitrate", "4M", "--modes", "1280x720@30"});
    }
    test::PhoneProcess phone(args);
    ASSERT_TRUE(phone.Ready());
    Engine e(0, nullptr);
    ASSERT_TRUE(e.Open());
    Announce(e, phone);
    ASSERT_TRUE(phone.WaitFor(StreamAt(kWidth, kHeight), kPatienceMs));
    ASSERT_TRUE(phone.WaitFor(
        [](const nlohmann::json& j) {
          return IsEvent(j, "frame_ack") && j.value("matched", false);
        },
        kPatienceMs));
    Grabbed g = GrabFrame(service, 3);
    ASSERT_TRUE(g.error.empty()) << g.error;
    ASSERT_EQ(g.width, kWidth);
    ASSERT_EQ(g.height, kHeight);
    ASSERT_EQ(g.pixels.size(), static_cast<size_t>(kWidth) * kHeight * 2);
    const int number = test::ReadPhoneFrameNumber(g.pixels.data(), kWidth, kHeight, true);
    ASSERT_GE(number, 0) << "the frame carries no frame code";
    // A replayed recording carries the index of its picture in the file.
    if (c.file) {
      EXPECT_LT(number, kRecorded);
    }
    std::vector<uint8_t> expected = test::ToCameraPixels(
        test::PhoneBusyPicture(kWidth, kHeight, static_cast<uint64_t>(number)), true);
    ASSERT_EQ(expected.size(), g.pixels.size());
    const double psnr = test::Psnr(g.pixels.data(), expected.data(), expected.size());
    RecordProperty(std::string("psnr_db_") + c.name, std::to_string(psnr));
    std::printf("%s: PSNR %.1f dB\n", c.name, psnr);
    EXPECT_GT(psnr, 28.0);
    e.Stop();
  }
}

}  // namespace
}  // namespace zelvo::engine
