// What a camera shows that no engine feeds: a dark picture of the service's
// own saying "Zelvo Webcam is not running", in every format a camera can
// have, to any reader that waits for a frame (the PipeWire and
// v4l2loopback outputs read it the same way), until an engine attaches, and
// again once its connection is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceCalls.h"
#include "FrameConverter.h"
#include "NotRunningScreen.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

using devices::VideoFormat;

// The picture as rows of R, G, B, top row first.
std::vector<std::vector<uint8_t>> Rows(const VideoFormat& format,
                                       const std::vector<uint8_t>& picture) {
  std::vector<std::vector<uint8_t>> rows;
  auto converter = devices::FrameConverter::For(format, picture.data(), picture.size());
  if (!converter) return rows;
  for (uint32_t y = 0; y < converter->Height(); ++y) {
    rows.emplace_back(converter->Width() * 3);
    converter->Row(y, rows.back().data());
  }
  return rows;
}

struct Look {
  double mean = 0;       // of every byte
  size_t lightRows = 0;  // rows with a light pixel
  int firstLight = -1, lastLight = -1;
};

Look LookAt(const std::vector<std::vector<uint8_t>>& rows) {
  Look look;
  uint64_t sum = 0, bytes = 0;
  for (size_t y = 0; y < rows.size(); ++y) {
    bool light = false;
    for (size_t x = 0; x + 2 < rows[y].size(); x += 3) {
      light |= rows[y][x] > 128 && rows[y][x + 1] > 128 && rows[y][x + 2] > 128;
    }
    for (uint8_t v : rows[y]) sum += v;
    bytes += rows[y].size();
    if (light) {
      ++look.lightRows;
      if (look.firstLight < 0) look.firstLight = static_cast<int>(y);
      look.lastLight = static_cast<int>(y);
    }
  }
  look.mean = bytes == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(bytes);
  return look;
}

// Every format a camera can be asked for gives the same picture: dark, a
// line of light text across the middle, upright whatever the row order.
TEST(NotRunningPicture, IsDarkWithUprightTextInTheMiddleInEveryFormat) {
  for (const char* text : {"640x480:yuy2:30", "1280x720:yuy2:30", "640x480:rgb24:30",
                           "640x-480:rgb24:30", "3840x2160:yuy2:30", "160x120:rgb24:15"}) {
    SCOPED_TRACE(text);
    std::optional<VideoFormat> format = VideoFormat::Parse(text);
    ASSERT_TRUE(format.has_value());
    auto picture = devices::NotRunningScreen::Draw(*format);
    ASSERT_NE(picture, nullptr);
    ASSERT_EQ(picture->size(), format->FrameBytes());
    Look look = LookAt(Rows(*format, *picture));
    int rows = std::abs(format->height);
    EXPECT_LT(look.mean, 48.0);
    EXPECT_GT(look.lightRows, 0u) << "no text";
    // One line of text about the middle: nothing in the top or bottom third.
    EXPECT_GT(look.firstLight, rows / 3);
    EXPECT_LT(look.lastLight, rows * 2 / 3);
  }
  // Bottom row first is the same picture stored the other way up.
  auto down = devices::NotRunningScreen::Draw(*VideoFormat::Parse("640x-480:rgb24:30"));
  auto up = devices::NotRunningScreen::Draw(*VideoFormat::Parse("640x480:rgb24:30"));
  ASSERT_TRUE(down && up);
  EXPECT_TRUE(Rows(*VideoFormat::Parse("640x-480:rgb24:30"), *down) ==
              Rows(*VideoFormat::Parse("640x480:rgb24:30"), *up));
}

// The next frame a reader waits for, raw; empty when none came.
std::vector<uint8_t> NextFrame(const DeviceService& service, int camera) {
  std::string raw = service.Environment().Root() + "/next.raw";
  CommandResult grab = service.Run({"grab", std::to_string(camera), "--raw", raw, "--wait-frames",
                                    "1", "--timeout-ms", "30000"});
  if (grab.exitCode != 0) {
    ADD_FAILURE() << grab.err;
    return {};
  }
  std::string bytes = ReadFileBytes(raw);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(NotRunningPicture, IsWhatAReaderGetsWhileNoEngineIsAttached) {
  DeviceService service({"--output", "none", "--format", "320x240:yuy2:30"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto picture = devices::NotRunningScreen::Draw(*VideoFormat::Parse("320x240:yuy2:30"));
  ASSERT_NE(picture, nullptr);
  // Before any engine: the picture, on camera 3 as on camera 0.
  EXPECT_TRUE(NextFrame(service, 0) == *picture);
  EXPECT_TRUE(NextFrame(service, 3) == *picture);

  const std::vector<uint8_t> engineFrame(320 * 240 * 2, 0x80);
  {
    auto camera = OpenByName(CameraName(0));
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(Call(*camera, kAttach, Words({100, 0})).ok);
    // Attached: from now on only the engine's frames are kept.
    uint64_t standIns = service.Status()["cameras"][0].value("standInFrames", 0u);
    ASSERT_TRUE(Call(*camera, kWrite, engineFrame, 28).ok);
    std::string raw = service.Environment().Root() + "/last.raw";
    ASSERT_EQ(service.Run({"grab", "0", "--raw", raw, "--wait-frames", "0"}).exitCode, 0);
    EXPECT_TRUE(ReadFileBytes(raw) == std::string(engineFrame.begin(), engineFrame.end()));
    EXPECT_EQ(service.Status()["cameras"][0].value("standInFrames", 0u), standIns);
    EXPECT_FALSE(service.Status()["cameras"][0].value("standIn", true));
  }  // the engine's connection closes without a detach, as when its host crashes

  EXPECT_TRUE(NextFrame(service, 0) == *picture) << "the engine's last frame stayed";
  EXPECT_TRUE(service.Status()["cameras"][0].value("standIn", false));
}

}  // namespace
}  // namespace zelvo::test
