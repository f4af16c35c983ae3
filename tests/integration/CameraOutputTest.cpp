// The camera output against the real device service, with the service's
// switches standing in for every way a driver can answer.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/WireFormat.h"
#include "output/VirtualCameraOutput.h"
#include "platform/NamedMutex.h"
#include "support/DeviceService.h"

namespace zelvo::output {
namespace {

// Records what the output passes on about the driver's control.
class ControlRecorder : public DriverControlSink {
 public:
  void ControlValueChanged(int32_t value) override {
    calls.push_back("value " + std::to_string(value));
  }
  void ControlSwitchChanged(bool on) override { calls.push_back(on ? "switch 1" : "switch 0"); }
  // One list for both kinds of call, so that the order between a value and a switch is compared
  // too.
  std::vector<std::string> calls;
};

// Cuts the 4 type bytes and the terminating zero off the stored value: 13 bytes holding "we:s:187"
// give substr(4, 8). With 5 bytes or fewer there is no text, and the result is the same "" that a
// case with nothing recorded expects.
std::string Trail(const test::DeviceService& s) {
  std::string bytes = test::ReadFileBytes(s.Environment().TrailFile());
  return bytes.size() > 5 ? bytes.substr(4, bytes.size() - 5) : "";
}

struct OpenCase {
  std::vector<std::string> options;
  int32_t index;
  bool opens;
  const char* trail;  // "" when nothing is recorded
};

// The recorded code tells how far Open got: 187 and 197 for finding and querying the microphone,
// 208 and 219 for the same with the camera, 234 for a status or generation it does not accept.
// Index 4 ends like a missing microphone.
TEST(CameraOutput, OpenAgainstEveryDriverAnswer) {
  const OpenCase cases[] = {
      {{}, 0, true, ""},
      {{}, 3, true, ""},
      {{"--without", "microphones"}, 0, false, "we:s:187"},
      {{}, 4, false, "we:s:187"},
      {{"--refuse-query", "microphone"}, 1, false, "we:s:197"},
      {{"--without", "cameras"}, 0, false, "we:s:208"},
      {{"--refuse-query", "camera"}, 2, false, "we:s:219"},
      {{"--mic-status", "0"}, 0, false, "we:s:234"},
      {{"--mic-status", "2"}, 0, false, "we:s:234"},
      {{"--generation", "99"}, 0, false, "we:s:234"},
      {{"--generation", "101"}, 0, false, "we:s:234"},
      {{"--generation", "0"}, 0, true, ""},
      {{"--generation", "2"}, 3, true, ""},
      {{"--unopenable-first"}, 0, true, ""},
  };
  for (const OpenCase& c : cases) {
    std::string what;
    for (const auto& o : c.options) what += o + " ";
    SCOPED_TRACE(what + "index " + std::to_string(c.index));
    // The service and the sink are declared before the output, so the output is destroyed first,
    // while both still exist.
    test::DeviceService service(c.options);
    ASSERT_TRUE(service.Ready()) << service.Failure();
    ControlRecorder sink;
    VirtualCameraOutput out(c.index, &sink, platform::SystemCaptureDevices(), false);
    EXPECT_EQ(out.Open(), c.opens);
    EXPECT_EQ(Trail(service), c.trail);
    // Also called after an Open that failed part way, so Close must accept every state Open can
    // leave behind in these cases.
    out.Close();
  }
}

TEST(CameraOutput, MissingMicrophoneMeansTheCameraIsNeverSearched) {
  test::DeviceService service({"--without", "microphones"});
  ASSERT_TRUE(service.Ready());
  VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
  EXPECT_FALSE(out.Open());
  // An attach or query of the camera would appear in this log, so its absence shows that Open
  // stopped at the microphone.
  for (const auto& e : service.Events()) EXPECT_NE(e.value("dev", ""), "camera") << e.dump();
}

TEST(CameraOutput, FriendlyNamesMatchExactly) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready());
  VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
  EXPECT_EQ(out.FindCaptureDevice("zelvo webcam"), nullptr);
  EXPECT_EQ(out.FindCaptureDevice("Zelvo Webcam "), nullptr);
  // The exact name is found, so the two null results above come from the comparison and not from a
  // missing device. None of the three searches needs Open first.
  EXPECT_NE(out.FindCaptureDevice("Zelvo Webcam"), nullptr);
}

TEST(CameraOutput, FormatFromTheDriverAtOpen) {
  {
    test::DeviceService service({"--format", "1280x720:yuy2:60"});
    VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
    ASSERT_TRUE(out.Open());
    CameraFormat f = out.CurrentFormat();
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
    EXPECT_EQ(f.code, kPixelYuy2);
    EXPECT_NEAR(f.fps, 60.0f, 0.01f);
    ASSERT_NE(out.DrawingSurface(), nullptr);
    EXPECT_FALSE(out.DrawingSurface()->TopDown());  // YUY2 surfaces are stored bottom up
  }
  {
    // The service is set to 1280x720 but leaves the format out of its status, so 640x480 below can
    // only be the output's own initial format.
    test::DeviceService service({"--no-format", "--format", "1280x720:rgb24:30"});
    VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
    ASSERT_TRUE(out.Open());
    CameraFormat f = out.CurrentFormat();  // no format in the status: the initial one stays
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    EXPECT_EQ(f.code, kPixelRgb24);
    EXPECT_FLOAT_EQ(f.fps, 30.0f);
    ASSERT_NE(out.DrawingSurface(), nullptr);  // the idle screen still has a surface
    EXPECT_TRUE(out.DrawingSurface()->TopDown());
    EXPECT_EQ(out.InitialFormatCount(), 1);
  }
}

TEST(CameraOutput, FormatNotStoredWhileTheFrameMutexIsHeld) {
  test::DeviceService service({"--format", "1280x720:rgb24:30"});
  // Another holder of the camera's frame mutex keeps it past the 1000 ms wait.
  std::promise<void> locked, release;
  std::thread holder([&] {
    auto other = platform::CreateNamedMutex(FrameMutexName(0));
    ASSERT_TRUE(other->Lock(1000));
    // Signalled only once the mutex is held, so Open cannot run before it. The holder then waits
    // for release, which is set after Open has returned.
    locked.set_value();
    release.get_future().wait();
    other->Unlock();
  });
  locked.get_future().wait();
  VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
  // Failing to store the format does not fail the open: the initial width stays and the trail
  // records 524.
  EXPECT_TRUE(out.Open());
  // Must come before the join, since the holder ends only after this signal.
  release.set_value();
  holder.join();
  EXPECT_EQ(out.CurrentFormat().width, 640);
  EXPECT_EQ(Trail(service), "we:s:524");
}

// The interval is divided into 10,000,000, and 0 gives 30 instead of a division by zero. Whole
// intervals cannot carry each rate exactly: 333333 gives 30.00003, 166666 about 60.00024.
TEST(CameraOutput, FpsFromIntervals) {
  EXPECT_FLOAT_EQ(FpsFromInterval(0), 30.0f);
  EXPECT_FLOAT_EQ(FpsFromInterval(333333), 10000000.0f / 333333.0f);
  EXPECT_NEAR(FpsFromInterval(333333), 30.00003f, 1e-5f);
  EXPECT_FLOAT_EQ(FpsFromInterval(166666), 10000000.0f / 166666.0f);
}

TEST(CameraOutput, OversizedFormatsAreRefused) {
  test::DeviceService service;
  VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
  ASSERT_TRUE(out.Open());
  // RGB24 takes 3 bytes a pixel: 3840 x 2160 x 3 = 24,883,200 bytes.
  out.SetFormat(30.0f, 3840, 2160, kPixelRgb24);  // exactly one slot
  EXPECT_EQ(out.CurrentFormat().width, 3840);
  out.SetFormat(30.0f, 3841, 2160, kPixelRgb24);  // one column too many
  // YUY2 takes only 2 bytes a pixel, but 7680 x 4320 x 2 = 66,355,200 bytes is still far beyond a
  // slot.
  out.SetFormat(30.0f, 7680, 4320, kPixelYuy2);
  out.SetFormat(30.0f, -640, 480, kPixelRgb24);
  // INT32_MIN has no positive counterpart in 32 bits, so a height check that simply negates it
  // would overflow.
  out.SetFormat(30.0f, 640, INT32_MIN, kPixelRgb24);
  EXPECT_EQ(out.CurrentFormat().width, 3840);
  EXPECT_EQ(out.CurrentFormat().height, 2160);
  out.SetFormat(30.0f, 3840, -2160, kPixelRgb24);  // bottom row first, same size: fits
  EXPECT_EQ(out.CurrentFormat().height, -2160);
}

// Writes one frame of the current format and returns the output's format
// once the write is answered (as at the pump's next pass).
CameraFormat WriteOne(VirtualCameraOutput& out) {
  CameraFormat f = out.CurrentFormat();
  // The length follows the format from before the write. The reply may change the format, so the
  // frame still goes out in the old one and the caller gets the new one.
  int64_t bytes = FrameBytes(f);
  out.WriteFrame(out.slotA.pixels.get(), static_cast<int32_t>(bytes));
  out.FinishWrite();
  return out.CurrentFormat();
}

// The same replies whether the frames go by shared slot or in the calls.
struct WritePath {
  const char* name;
  std::vector<std::string> options;
  uint32_t writeCode;  // of camera 1
};
class CameraOutputWrites : public ::testing::TestWithParam<WritePath> {};

TEST_P(CameraOutputWrites, RepliesChangeTheFormatAndForwardControls) {
  test::DeviceService service(GetParam().options);
  ControlRecorder sink;
  VirtualCameraOutput out(1, &sink, platform::SystemCaptureDevices(), false);
  ASSERT_TRUE(out.Open());
  CameraFormat f = WriteOne(out);
  EXPECT_EQ(f.width, 640);
  EXPECT_TRUE(sink.calls.empty());  // value 0 and switch 0 are what was known

  // The output learns of the change only from the reply to its next write, so each set-format or
  // set-control here is followed by WriteOne.
  ASSERT_EQ(service.Run({"set-format", "1", "1280x720:yuy2:30"}).exitCode, 0);
  f = WriteOne(out);
  EXPECT_EQ(f.width, 1280);
  EXPECT_EQ(f.code, kPixelYuy2);
  ASSERT_EQ(service.Run({"set-format", "1", "1280x720:yuy2:30.4"}).exitCode, 0);
  f = WriteOne(out);
  EXPECT_NEAR(f.fps, 30.0f, 0.001f);  // within 0.5 of 30: no change of its own
  // 31 is a full 1.0 away from the 30 in use, beyond the tolerance that swallowed 30.4.
  ASSERT_EQ(service.Run({"set-format", "1", "1280x720:yuy2:31"}).exitCode, 0);
  f = WriteOne(out);
  EXPECT_NEAR(f.fps, 31.0f, 0.01f);

  ASSERT_EQ(service.Run({"set-control", "1", "17", "1"}).exitCode, 0);
  WriteOne(out);
  WriteOne(out);  // the same values again are not forwarded again
  // The value stays 17 and only the switch changes, so only "switch 0" is added to the calls.
  ASSERT_EQ(service.Run({"set-control", "1", "17", "0"}).exitCode, 0);
  WriteOne(out);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"value 17", "switch 1", "switch 0"}));

  auto writes = 0;
  for (const auto& e : service.Events()) {
    if (e.value("dev", "") == "camera" && e.value("event", "") == "write") {
      EXPECT_EQ(e.value("code", 0u), GetParam().writeCode);
      ++writes;
    }
  }
  // One write for the initial format, three after the set-format commands, two with the switch on
  // and one with it off.
  EXPECT_EQ(writes, 7);
}

// The name of each path becomes the last part of the test's name, so it must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Paths, CameraOutputWrites,
    ::testing::Values(WritePath{"SharedSlots", {}, 0x222024},  // 0x222020 + 4 x index 1
                      WritePath{"InTheCalls", {"--no-shared-frames"}, 0x222014}),  // 0x222010 + 4
    [](const ::testing::TestParamInfo<WritePath>& p) { return std::string(p.param.name); });

TEST(CameraOutput, ShortRepliesApplyTheFormatButNotTheControls) {
  test::DeviceService service({"--reply-bytes", "20"});
  ControlRecorder sink;
  VirtualCameraOutput out(0, &sink, platform::SystemCaptureDevices(), false);
  ASSERT_TRUE(out.Open());
  // Set before the write, so a full reply would have forwarded "value 5" and "switch 1"; the
  // 20-byte reply carries the new width alone this far.
  ASSERT_EQ(service.Run({"set-control", "0", "5", "1"}).exitCode, 0);
  ASSERT_EQ(service.Run({"set-format", "0", "960x540:rgb24:30"}).exitCode, 0);
  CameraFormat f = WriteOne(out);
  EXPECT_EQ(f.width, 960);
  EXPECT_TRUE(sink.calls.empty());
}

// Camera 3 is used because its index would show in the write code if it were added, as it is for
// camera 1 in the cases above; here the code stays 0x222010.
TEST(CameraOutput, EarlierDriversTakeOneWriteCodeAndFlipRgbHeights) {
  test::DeviceService service({"--generation", "1", "--format", "640x480:rgb24:30"});
  VirtualCameraOutput out(3, nullptr, platform::SystemCaptureDevices(), false);
  ASSERT_TRUE(out.Open());
  EXPECT_TRUE(out.EarlierGeneration());
  EXPECT_EQ(out.CurrentFormat().height, 480);  // the status is taken as reported
  ASSERT_EQ(service.Run({"set-format", "3", "1280x720:rgb24:30"}).exitCode, 0);
  CameraFormat f = WriteOne(out);
  EXPECT_EQ(f.width, 1280);
  // The same positive height that the status delivered unchanged is negated when it comes in a
  // write's reply as RGB24.
  EXPECT_EQ(f.height, -720);
  ASSERT_EQ(service.Run({"set-format", "3", "1280x720:yuy2:30"}).exitCode, 0);
  f = WriteOne(out);
  EXPECT_EQ(f.height, 720);  // YUY2 heights are not flipped
  for (const auto& e : service.Events()) {
    if (e.value("event", "") == "write") {
      EXPECT_EQ(e.value("code", 0u), 0x222010u);
    }
  }
}

// The camera's SetModes calls, in order.
std::vector<nlohmann::json> ModesCalls(const test::DeviceService& service) {
  std::vector<nlohmann::json> calls;
  for (const auto& e : service.Events()) {
    if (e.value("dev", "") == "camera" && e.value("code", 0u) == kSetModes) calls.push_back(e);
  }
  return calls;
}

// The modes of a linked phone go to the camera once, in the call's layout,
// and a count of 0 follows when the link has ended.
TEST(CameraOutput, TheModesOfALinkedPhoneAreToldOnceAndUntoldWhenItGoes) {
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  VirtualCameraOutput out(2, nullptr, platform::SystemCaptureDevices(), false);
  ASSERT_TRUE(out.Open());
  out.SetOfferedModes({{640, 480, 30.0f}, {1280, 720, 29.97f}});
  out.OfferModes();  // no phone linked yet: the camera offers its default already
  EXPECT_TRUE(ModesCalls(service).empty());
  out.streaming = true;
  out.OfferModes();
  out.OfferModes();  // nothing new
  out.streaming = false;
  out.OfferModes();
  std::vector<nlohmann::json> calls = ModesCalls(service);
  ASSERT_EQ(calls.size(), 2u);
  // {100, index 2, count 2, 640, 480, 30.0f, 1280, 720, 29.97f}: the events
  // file shows the first eight words.
  EXPECT_EQ(calls[0]["input"], nlohmann::json({100, 2, 2, 640, 480, 0x41F00000u, 1280, 720}));
  EXPECT_EQ(calls[0].value("bytes", 0u), 36u);
  EXPECT_EQ(calls[0].value("result", 1u), 0u);
  EXPECT_EQ(calls[1]["input"], nlohmann::json({100, 2, 0}));
  EXPECT_EQ(calls[1].value("bytes", 0u), 12u);
  EXPECT_EQ(service.Status()["cameras"][2]["engineModes"], nlohmann::json::array());
  out.Close();
}

// A service that does not know the call refuses it once; the engine does
// not ask again on that connection, and frames still go.
TEST(CameraOutput, AServiceThatRefusesTheModesIsNotAskedAgain) {
  test::DeviceService service({"--no-modes"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
  ASSERT_TRUE(out.Open());
  out.SetOfferedModes({{1280, 720, 30.0f}});
  out.streaming = true;
  for (int i = 0; i < 3; ++i) out.OfferModes();
  std::vector<nlohmann::json> calls = ModesCalls(service);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value("result", 0u), 1u);
  std::vector<uint8_t> frame(640 * 480 * 3, 7);
  out.WriteFrame(frame.data(), static_cast<int32_t>(frame.size()));
  out.FinishWrite();
  EXPECT_EQ(service.Status()["cameras"][0].value("frames", 0), 1);
  out.Close();
}

}  // namespace
}  // namespace zelvo::output
