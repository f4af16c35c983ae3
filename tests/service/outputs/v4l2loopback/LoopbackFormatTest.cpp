// The v4l2loopback output's kernel-free parts: the device format named on
// the command line, the format a device gives back, the frame it is
// written (black before the first frame, copied, or scaled), and finding
// the devices by label in a sysfs tree.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outputs/v4l2loopback/LoopbackDevices.h"
#include "outputs/v4l2loopback/LoopbackFormat.h"
#include "outputs/v4l2loopback/LoopbackPicture.h"
#include "support/TestEnvironment.h"

namespace zelvo::devices {
namespace {

using Pixel = PictureLayout::Pixel;

struct FormatCase {
  const char* text;
  bool valid;
  Pixel pixel = Pixel::kYuy2;
  uint32_t width = 0, height = 0, fps = 0;
};

class LoopbackFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(LoopbackFormats, ParseAsTheOptionNamesThem) {
  const FormatCase& c = GetParam();
  std::optional<LoopbackFormat> format = LoopbackFormat::Parse(c.text);
  ASSERT_EQ(format.has_value(), c.valid) << c.text;
  if (!c.valid) return;
  EXPECT_EQ(format->pixel, c.pixel);
  EXPECT_EQ(format->width, c.width);
  EXPECT_EQ(format->height, c.height);
  EXPECT_EQ(format->fps, c.fps);
  // What the status and the log print parses back to the same format.
  EXPECT_EQ(LoopbackFormat::Parse(format->ToString()), format);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LoopbackFormats,
    testing::Values(FormatCase{"1280x720", true, Pixel::kYuy2, 1280, 720, 30},
                    FormatCase{"1280x720:yuyv", true, Pixel::kYuy2, 1280, 720, 30},
                    FormatCase{"640x360:i420@15", true, Pixel::kI420, 640, 360, 15},
                    FormatCase{"1920x1080@60", true, Pixel::kYuy2, 1920, 1080, 60},
                    FormatCase{"8192x8192:i420@240", true, Pixel::kI420, 8192, 8192, 240},
                    FormatCase{"2x2@1", true, Pixel::kYuy2, 2, 2, 1},
                    // Odd sizes cannot be YUYV (pairs of pixels) or I420 (2x2 chroma).
                    FormatCase{"1281x720", false}, FormatCase{"1280x721:i420", false},
                    FormatCase{"0x720", false}, FormatCase{"8194x720", false},
                    FormatCase{"1280x720:rgb24", false}, FormatCase{"1280x720:YUYV", false},
                    FormatCase{"1280x720:", false}, FormatCase{"1280x720@0", false},
                    FormatCase{"1280x720@241", false}, FormatCase{"1280x720@", false},
                    FormatCase{"1280x720@29.97", false}, FormatCase{"1280x720:yuyv@30fps", false},
                    FormatCase{"1280", false}, FormatCase{"x720", false},
                    FormatCase{"-1280x720", false}, FormatCase{"", false}));

TEST(LoopbackFormat, FramesAreExactlyTheirPixelsNotRoundedToAPage) {
  struct {
    const char* text;
    size_t bytes;
  } cases[] = {{"1280x720", 1280 * 720 * 2},
               {"1280x720:i420", 1280 * 720 * 3 / 2},
               // 345,600: the module's own size for it is 348,160, a whole page more.
               {"640x360:i420", 345600},
               {"2x2:i420", 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackFormat::Parse(c.text)->FrameBytes(), c.bytes) << c.text;
  }
}

TEST(LoopbackFormat, TheCameraIsAskedForYuy2OfTheDevicesSizeAndRate) {
  for (const char* text : {"640x360:i420@15", "1920x1080:yuyv@60"}) {
    LoopbackFormat format = *LoopbackFormat::Parse(text);
    VideoFormat driver = format.DriverFormat();
    EXPECT_EQ(driver.pixel, kPixelYuy2) << text;
    EXPECT_EQ(static_cast<uint32_t>(driver.width), format.width);
    EXPECT_EQ(static_cast<uint32_t>(driver.height), format.height);
    EXPECT_DOUBLE_EQ(driver.fps, format.fps);
  }
}

TEST(LoopbackFormat, ADevicesFormatIsTakenOnlyWhenItCanBeWritten) {
  EXPECT_EQ(LoopbackFormat::FromDevice(V4L2_PIX_FMT_YUYV, 640, 480, 25),
            LoopbackFormat::Parse("640x480:yuyv@25"));
  EXPECT_EQ(LoopbackFormat::FromDevice(V4L2_PIX_FMT_YUV420, 320, 240, 30),
            LoopbackFormat::Parse("320x240:i420@30"));
  // A rate the device does not say (0) or cannot mean is taken as 30.
  EXPECT_EQ(LoopbackFormat::FromDevice(V4L2_PIX_FMT_YUYV, 640, 480, 0)->fps, 30u);
  EXPECT_FALSE(LoopbackFormat::FromDevice(V4L2_PIX_FMT_RGB24, 640, 480, 30));
  EXPECT_FALSE(LoopbackFormat::FromDevice(V4L2_PIX_FMT_MJPEG, 640, 480, 30));
  EXPECT_FALSE(LoopbackFormat::FromDevice(V4L2_PIX_FMT_YUYV, 641, 480, 30));
  EXPECT_FALSE(LoopbackFormat::FromDevice(V4L2_PIX_FMT_YUYV, 0, 0, 30));
}

// A camera frame of `format` whose every pixel is one colour.
std::unique_ptr<CameraFrame> SolidFrame(const VideoFormat& format, uint8_t y, uint8_t u, uint8_t v,
                                        uint64_t sequence) {
  auto owned = std::make_unique<CameraFrame>();
  CameraFrame& frame = *owned;
  frame.size = format.FrameBytes();
  frame.capacity = frame.size;
  frame.bytes.reset(new uint8_t[frame.size + 64]());
  for (size_t i = 0; i < frame.size; i += 4) {
    frame.bytes[i] = y;
    frame.bytes[i + 1] = u;
    frame.bytes[i + 2] = y;
    frame.bytes[i + 3] = v;
  }
  frame.format = format;
  frame.sequence = sequence;
  return owned;
}

VideoFormat Yuy2(int width, int height) {
  VideoFormat format;
  format.width = width;
  format.height = height;
  format.pixel = kPixelYuy2;
  return format;
}

// Every byte of the Y plane (or of the Y positions) and of the chroma.
void ExpectSolid(const uint8_t* bytes, const LoopbackFormat& format, int y, int u, int v,
                 int tolerance) {
  size_t pixels = static_cast<size_t>(format.width) * format.height;
  if (format.pixel == Pixel::kYuy2) {
    for (size_t i = 0; i < pixels * 2; i += 4) {
      ASSERT_NEAR(bytes[i], y, tolerance) << i;
      ASSERT_NEAR(bytes[i + 1], u, tolerance) << i;
      ASSERT_NEAR(bytes[i + 2], y, tolerance) << i;
      ASSERT_NEAR(bytes[i + 3], v, tolerance) << i;
    }
    return;
  }
  for (size_t i = 0; i < pixels; ++i) ASSERT_NEAR(bytes[i], y, tolerance) << i;
  for (size_t i = 0; i < pixels / 4; ++i) {
    ASSERT_NEAR(bytes[pixels + i], u, tolerance) << i;
    ASSERT_NEAR(bytes[pixels + pixels / 4 + i], v, tolerance) << i;
  }
}

TEST(LoopbackPicture, BeforeTheFirstFrameTheDeviceIsWrittenBlack) {
  for (const char* text : {"64x32:yuyv", "64x32:i420"}) {
    SCOPED_TRACE(text);
    LoopbackFormat format = *LoopbackFormat::Parse(text);
    LoopbackPicture picture;
    ExpectSolid(picture.Update(nullptr, format), format, 16, 128, 128, 0);
    EXPECT_FALSE(picture.LastConverted());
  }
}

struct PictureCase {
  const char* device;
  int frameWidth, frameHeight;
  int tolerance;  // 0: the frame's bytes as they stand
};

class LoopbackPictures : public testing::TestWithParam<PictureCase> {};

// The camera's frame in the device's format, copied or scaled by libswscale
// to the device's size; converted once, then written as it is until the
// next frame.
TEST_P(LoopbackPictures, TheNewestFrameInTheDevicesFormat) {
  const PictureCase& c = GetParam();
  LoopbackFormat format = *LoopbackFormat::Parse(c.device);
  LoopbackPicture picture;
  auto first = SolidFrame(Yuy2(c.frameWidth, c.frameHeight), 81, 90, 240, 1);
  ExpectSolid(picture.Update(first.get(), format), format, 81, 90, 240, c.tolerance);
  EXPECT_TRUE(picture.LastConverted());
  // The same frame again (the camera had no newer one): not converted again.
  picture.Update(first.get(), format);
  EXPECT_FALSE(picture.LastConverted());
  // The camera stopping (no frame) keeps the picture.
  ExpectSolid(picture.Update(nullptr, format), format, 81, 90, 240, c.tolerance);
  auto second = SolidFrame(Yuy2(c.frameWidth, c.frameHeight), 145, 54, 34, 2);
  ExpectSolid(picture.Update(second.get(), format), format, 145, 54, 34, c.tolerance);
  EXPECT_TRUE(picture.LastConverted());
  EXPECT_EQ(picture.Failures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, LoopbackPictures,
                         testing::Values(PictureCase{"64x32:yuyv", 64, 32, 0},
                                         PictureCase{"64x32:yuyv", 32, 16, 2},
                                         PictureCase{"64x32:yuyv", 128, 96, 2},
                                         PictureCase{"64x32:i420", 64, 32, 2},
                                         PictureCase{"64x32:i420", 160, 90, 2}));

TEST(LoopbackPicture, ANewDeviceFormatStartsFromBlackAndTakesTheFrameAgain) {
  LoopbackPicture picture;
  auto frame = SolidFrame(Yuy2(64, 32), 81, 90, 240, 7);
  picture.Update(frame.get(), *LoopbackFormat::Parse("64x32"));
  LoopbackFormat other = *LoopbackFormat::Parse("32x16:i420");
  ExpectSolid(picture.Update(nullptr, other), other, 16, 128, 128, 0);
  ExpectSolid(picture.Update(frame.get(), other), other, 81, 90, 240, 2);
}

TEST(LoopbackPicture, AFrameThatCannotBeConvertedLeavesThePictureAsItWas) {
  LoopbackFormat format = *LoopbackFormat::Parse("64x32");
  LoopbackPicture picture;
  auto good = SolidFrame(Yuy2(64, 32), 81, 90, 240, 1);
  picture.Update(good.get(), format);
  auto bad = SolidFrame(Yuy2(64, 32), 145, 54, 34, 2);
  bad->format.height = -32;  // YUY2 bottom row first: no such frame
  ExpectSolid(picture.Update(bad.get(), format), format, 81, 90, 240, 0);
  EXPECT_EQ(picture.Failures(), 1u);
  // Not tried again at the next write.
  picture.Update(bad.get(), format);
  EXPECT_EQ(picture.Failures(), 1u);
}

// A sysfs tree as the module makes it, with other video devices beside.
class FakeSysfs : public testing::Test {
 protected:
  void Device(const std::string& entry, const std::string& nameFile) {
    std::string folder = root_ + "/sys/devices/virtual/video4linux/" + entry;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/name") << nameFile;
  }
  std::string Node(int number) { return root_ + "/dev/video" + std::to_string(number); }

  test::TestEnvironment environment_;
  std::string root_ = environment_.Root() + "/fake";
};

TEST_F(FakeSysfs, DevicesAreFoundByTheirExactLabelLowestNumberFirst) {
  Device("video0", "Integrated Camera: Integrated C\n");
  Device("video1", "Integrated Camera: Integrated C\n");
  Device("video12", "Zelvo Webcam\n");  // a second device of that label, numbered higher
  Device("video3", "Zelvo Webcam #2\n");
  Device("video4", "Zelvo Webcam\n");
  Device("video5", "\"Zelvo Webcam #3\"\n");  // each label quoted in the options file
  Device("video6", "zelvo webcam #4\n");
  Device("v4l-subdev0", "Zelvo Webcam #4\n");  // not a video device
  Device("video7", "Zelvo Webcam #4 \n");
  std::filesystem::create_directories(root_ +
                                      "/sys/devices/virtual/video4linux/video8");  // no name

  std::vector<VideoNode> nodes = ListVideoNodes(root_);
  std::vector<int> numbers;
  for (const VideoNode& node : nodes) numbers.push_back(node.number);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 12}));
  EXPECT_EQ(FindVideoNode(nodes, "Zelvo Webcam"), Node(4));
  EXPECT_EQ(FindVideoNode(nodes, "Zelvo Webcam #2"), Node(3));
  EXPECT_EQ(FindVideoNode(nodes, "Zelvo Webcam #3"), "");
  EXPECT_EQ(FindVideoNode(nodes, "Zelvo Webcam #4"), "");
}

TEST_F(FakeSysfs, WithoutTheModuleThereIsNothingToFind) {
  EXPECT_TRUE(ListVideoNodes(root_).empty());
  std::filesystem::create_directories(root_ + "/sys/devices/virtual/video4linux");
  EXPECT_TRUE(ListVideoNodes(root_).empty());
  EXPECT_EQ(FindVideoNode(ListVideoNodes(root_), "Zelvo Webcam"), "");
}

}  // namespace
}  // namespace zelvo::devices
