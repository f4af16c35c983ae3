// The virtual camera output over the Windows device layer, under Wine: Open
// finds the devices through DirectShow by friendly name and attaches to the
// test kernel driver's devices; frames go out with DeviceIoControl and the
// driver's replies change the format and reach the control sink.
#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "TestCaptureDriver.h"
#include "output/VirtualCameraOutput.h"
#include "trail/ErrorTrail.h"

namespace zelvo::output {
namespace {

using test::TestDevicePath;
using test::TestMoniker;

// Keeps the forwarded control changes as text in the order they arrive, so comparing one vector
// checks the values, their order and that nothing extra or repeated came through.
class ControlRecorder : public DriverControlSink {
 public:
  void ControlValueChanged(int32_t value) override {
    calls.push_back("value " + std::to_string(value));
  }
  void ControlSwitchChanged(bool on) override { calls.push_back(on ? "switch 1" : "switch 0"); }
  std::vector<std::string> calls;
};

// The stored failure, taken (so the next case starts without one).
std::string TakeTrail() {
  // An empty result means no failure was stored, which lets a test compare with "" for an Open
  // that succeeded.
  char text[trail::kReportTextLength] = {};
  return trail::TakeForReport(text) ? std::string(text) : std::string();
}

// Widens char by char without a code page conversion, so it is right only for ASCII text.
std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// The microphone and camera monikers of camera index `index`, pointing at
// the driver's devices of that index.
std::vector<TestMoniker> DevicesOf(int index) {
  // The order matters: tests pick the microphone with [0] and the camera with [1] to register one
  // without the other.
  return {{Wide(MicrophoneDeviceName(index)), TestDevicePath(false, index)},
          {Wide(CameraDeviceName(index)), TestDevicePath(true, index)}};
}

// One test driver serves the whole suite, while the device state, the monikers and the stored
// trail are cleared around each test.
class CameraOutputDriverTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { driver_ = new test::TestCaptureDriver; }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
  }
  void SetUp() override {
    // A driver that could not be set up fails here with its own message, before a test body runs
    // against missing devices.
    ASSERT_EQ(driver_->Error(), "");
    ASSERT_TRUE(test::ResetDevices());
    // The host initialises COM on its thread before it opens an engine.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    TakeTrail();
  }
  void TearDown() override {
    test::RemoveMonikers();
    TakeTrail();
    CoUninitialize();
  }

  // Static because gtest builds a new fixture object for each test, and the driver has to outlive
  // them.
  static test::TestCaptureDriver* driver_;
};
test::TestCaptureDriver* CameraOutputDriverTest::driver_ = nullptr;

// One Open call: what is registered, what the two devices answer, and what Open must return, store
// and have attached.
struct OpenCase {
  const char* name;
  std::vector<TestMoniker> monikers;
  int32_t index;
  // Sent as the first word of the camera's status; in these cases 100 and 2 are accepted, 99 and
  // 101 refused.
  uint32_t generation;
  uint32_t microphoneStatus;
  bool opens;
  const char* trail;
  int cameraAttaches;  // of the camera device of the index
};

// The trail shows how far Open got: 187 when the microphone is not found, 208 when the camera is
// not found, 234 when both were found but an answer was refused. The attach count confirms it: 0
// for the first two, 1 for the last, even when it is the microphone's status that is refused.
TEST_F(CameraOutputDriverTest, OpenAgainstEveryDriverAnswer) {
  // Two cameras share a name and the first path leads to no device, so Open succeeds only if it
  // goes on to the next match.
  std::vector<TestMoniker> unopenableFirst = {{L"Zelvo Webcam Audio", TestDevicePath(false, 0)},
                                              {L"Zelvo Webcam", L"\\\\.\\ZelvoTestNowhere"},
                                              {L"Zelvo Webcam", TestDevicePath(true, 0)}};
  const OpenCase cases[] = {
      {"index 0", DevicesOf(0), 0, 100, 1, true, "", 1},
      {"index 3", DevicesOf(3), 3, 100, 1, true, "", 1},
      {"no microphone: the camera is never searched",
       {DevicesOf(0)[1]},
       0,
       100,
       1,
       false,
       "we:s:187",
       0},
      {"index 4", DevicesOf(0), 4, 100, 1, false, "we:s:187", 0},
      {"no camera", {DevicesOf(1)[0]}, 1, 100, 1, false, "we:s:208", 0},
      {"a name that differs in letter case only",
       {DevicesOf(2)[0], {L"zelvo webcam #3", TestDevicePath(true, 2)}},
       2,
       100,
       1,
       false,
       "we:s:208",
       0},
      {"microphone status 0", DevicesOf(0), 0, 100, 0, false, "we:s:234", 1},
      {"generation 99", DevicesOf(0), 0, 99, 1, false, "we:s:234", 1},
      {"generation 101", DevicesOf(1), 1, 101, 1, false, "we:s:234", 1},
      {"generation 2", DevicesOf(3), 3, 2, 1, true, "", 1},
      {"the first of two same-named cameras cannot be opened", unopenableFirst, 0, 100, 1, true, "",
       1},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed per case, since several cases use the same device and each expects its own attach
    // count.
    ASSERT_TRUE(test::ResetDevices());
    test::RegisterMonikers(c.monikers);
    // Index 4 has no device of its own, so device 0 is configured and asked instead; its count of
    // 0 shows that Open did not fall back to it.
    int device = c.index >= 0 && c.index <= 3 ? c.index : 0;
    ZelvoTestAnswers camera = test::DefaultAnswers();
    camera.status[0] = c.generation;
    ASSERT_TRUE(test::ConfigureDevice(true, device, camera));
    ZelvoTestAnswers microphone = test::DefaultAnswers();
    microphone.microphoneStatus = c.microphoneStatus;
    ASSERT_TRUE(test::ConfigureDevice(false, device, microphone));

    ControlRecorder sink;
    // The last argument, false, leaves the frame pump out, so the driver sees only the calls this
    // test causes.
    VirtualCameraOutput out(c.index, &sink, platform::SystemCaptureDevices(), false);
    EXPECT_EQ(out.Open(), c.opens);
    // Taking the trail also removes it, so a failure here cannot show up in the next case.
    EXPECT_EQ(TakeTrail(), c.trail);
    ZelvoTestReport report;
    ASSERT_TRUE(test::ReportDevice(true, device, &report));
    EXPECT_EQ(static_cast<int>(report.attaches), c.cameraAttaches);
    out.Close();
  }
}

TEST_F(CameraOutputDriverTest, TheCameraStatusSetsTheFormatAndCloseDetachesBoth) {
  struct Case {
    const char* name;
    // As the cases use it: generation, width, height, format-present flag, format code, frame
    // interval, then two words left at 0.
    uint32_t status[8];
    CameraFormat format;
  };
  // The interval counts 100 ns units: 10,000,000 / 333333 gives about 30 fps, and 0 gives 30 as
  // well. With the flag at 0, the 1280 x 720 is ignored and the format stays 640 x 480. The height
  // is signed, so -240 has to survive the trip through an unsigned word.
  const Case cases[] = {
      {"no format in the status", {100, 1280, 720, 0, 1, 333333, 0, 0}, {640, 480, 30.0f, 0}},
      {"YUY2 1280 x 720 at interval 333333",
       {100, 1280, 720, 1, 1, 333333, 0, 0},
       {1280, 720, 10000000.0f / 333333u, 1}},
      {"RGB24 bottom row first, interval 0",
       {100, 320, static_cast<uint32_t>(-240), 1, 0, 0, 0, 0},
       {320, -240, 30.0f, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::ResetDevices());
    test::RegisterMonikers(DevicesOf(1));
    ZelvoTestAnswers camera = test::DefaultAnswers();
    std::copy(std::begin(c.status), std::end(c.status), camera.status);
    ASSERT_TRUE(test::ConfigureDevice(true, 1, camera));
    VirtualCameraOutput out(1, nullptr, platform::SystemCaptureDevices(), false);
    ASSERT_TRUE(out.Open());
    CameraFormat f = out.CurrentFormat();
    EXPECT_EQ(f.width, c.format.width);
    EXPECT_EQ(f.height, c.format.height);
    EXPECT_FLOAT_EQ(f.fps, c.format.fps);
    EXPECT_EQ(f.code, c.format.code);
    ASSERT_NE(out.DrawingSurface(), nullptr);
    EXPECT_EQ(out.DrawingSurface()->Width(), c.format.width);

    // The reports are read after Close because the detaches they count happen in it.
    out.Close();
    ZelvoTestReport cameraReport, microphoneReport;
    ASSERT_TRUE(test::ReportDevice(true, 1, &cameraReport));
    ASSERT_TRUE(test::ReportDevice(false, 1, &microphoneReport));
    // Camera: Detach {100, index}; microphone: Detach with no input.
    EXPECT_EQ(cameraReport.detaches, 1u);
    EXPECT_EQ(cameraReport.lastCode, 0x222004u);
    EXPECT_EQ(cameraReport.lastInputSize, 8u);
    // Two little-endian 32-bit words: the generation 100, then the index 1.
    const uint8_t detach[8] = {100, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(cameraReport.lastInput, detach, 8), 0);
    EXPECT_EQ(microphoneReport.detaches, 1u);
    EXPECT_EQ(microphoneReport.lastInputSize, 0u);
  }
}

// The frame's control code depends on the index: 0x222010 for 0, 0x222014 for 1, 0x222018 for 2.
// With generation 1, index 3 uses 0x222010 too. Each reply is then checked through the format and
// the recorded sink calls.
TEST_F(CameraOutputDriverTest, WritesGoOutWithTheirCodeAndRepliesAreApplied) {
  struct Case {
    const char* name;
    int32_t index;
    uint32_t generation;
    // Width, height, valid flag, format code, interval, control value, switch: seven words, 28
    // bytes. An interval of 400000 gives 25 fps.
    uint32_t reply[7];
    // At 20 bytes the reply ends after the interval, so the 9 and 1 behind it must not reach the
    // sink.
    uint32_t replyBytes;
    uint32_t code;  // the control code the frame goes out with
    CameraFormat format;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"index 2",
       2,
       100,
       {1280, 720, 1, 1, 400000, 5, 1},
       28,
       0x222018,
       {1280, 720, 25.0f, 1},
       {"value 5", "switch 1"}},
      {"earlier generation at index 3: the first code, RGB24 heights negated",
       3,
       1,
       {1280, 720, 1, 0, 0, 0, 0},
       28,
       0x222010,
       {1280, -720, 30.0f, 0},
       {}},
      {"a 20-byte reply: the format, not the controls",
       0,
       100,
       {800, 600, 1, 0, 0, 9, 1},
       20,
       0x222010,
       {800, 600, 30.0f, 0},
       {}},
      {"format not valid: nothing applied",
       1,
       100,
       {800, 600, 0, 1, 0, 9, 1},
       28,
       0x222014,
       {640, 480, 30.0f, 0},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::ResetDevices());
    test::RegisterMonikers(DevicesOf(c.index));
    ZelvoTestAnswers camera = test::DefaultAnswers();
    camera.status[0] = c.generation;
    std::copy(std::begin(c.reply), std::end(c.reply), camera.reply);
    camera.replyBytes = c.replyBytes;
    ASSERT_TRUE(test::ConfigureDevice(true, c.index, camera));
    ControlRecorder sink;
    VirtualCameraOutput out(c.index, &sink, platform::SystemCaptureDevices(), false);
    ASSERT_TRUE(out.Open());

    // 921,600 bytes, one RGB24 frame at the 640 x 480 in force before the first reply. The second
    // write has the same size although the format may have changed by then.
    std::vector<uint8_t> frame(640 * 480 * 3, 0x42);
    out.WriteFrame(frame.data(), static_cast<int32_t>(frame.size()));
    // The same reply again: nothing changes, nothing is forwarded twice.
    out.WriteFrame(frame.data(), static_cast<int32_t>(frame.size()));
    ZelvoTestReport report;
    ASSERT_TRUE(test::ReportDevice(true, c.index, &report));
    EXPECT_EQ(report.writes, 2u);
    EXPECT_EQ(report.lastCode, c.code);
    EXPECT_EQ(report.lastInputSize, frame.size()) << "the whole frame in one call";
    // The room offered for the reply, which stays 28 even when the driver fills only 20.
    EXPECT_EQ(report.lastOutputSize, 28u);
    EXPECT_EQ(report.lastInput[0], 0x42);
    CameraFormat f = out.CurrentFormat();
    EXPECT_EQ(f.width, c.format.width);
    EXPECT_EQ(f.height, c.format.height);
    EXPECT_FLOAT_EQ(f.fps, c.format.fps);
    EXPECT_EQ(f.code, c.format.code);
    EXPECT_EQ(sink.calls, c.calls);
    out.Close();
  }
}

TEST_F(CameraOutputDriverTest, SoundGoesToTheMicrophoneInBlocksOfOneCall) {
  test::RegisterMonikers(DevicesOf(2));
  VirtualCameraOutput out(2, nullptr, platform::SystemCaptureDevices(), false);
  ASSERT_TRUE(out.Open());
  // 2,500 samples: one block of 1,920 and one of the remaining 580.
  std::vector<int16_t> samples(2500);
  // Each sample holds its own index, so the first sample of a block tells where in the input that
  // block began.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i);
  // The length is in bytes: 2,500 samples are 5,000.
  out.WriteAudio(samples.data(), static_cast<int32_t>(samples.size() * 2));
  ZelvoTestReport report;
  ASSERT_TRUE(test::ReportDevice(false, 2, &report));
  EXPECT_EQ(report.writes, 2u);
  EXPECT_EQ(report.lastCode, 0x222010u);
  EXPECT_EQ(report.lastInputSize, 580u * 2);
  EXPECT_EQ(report.lastOutputSize, 8u);
  int16_t first = 0;
  std::memcpy(&first, report.lastInput, 2);
  EXPECT_EQ(first, 1920) << "the second block starts where the first ended";
  out.Close();
}

// The test never calls WriteFrame, so the writes counted here come from the pump alone.
TEST_F(CameraOutputDriverTest, TheFramePumpFeedsTheIdleScreenToTheDriver) {
  test::RegisterMonikers(DevicesOf(0));
  VirtualCameraOutput out(0, nullptr);  // with its frame pump
  ASSERT_TRUE(out.Open());
  // The pump's idle passes go to the driver on their own thread; generous
  // time-out, no timing asserted.
  ZelvoTestReport report{};
  // Polls for at most 400 x 50 ms, 20 seconds, and stops at the third write.
  for (int i = 0; i < 400 && report.writes < 3; ++i) {
    Sleep(50);
    ASSERT_TRUE(test::ReportDevice(true, 0, &report));
  }
  EXPECT_GE(report.writes, 3u);
  EXPECT_EQ(report.lastCode, 0x222010u);
  EXPECT_EQ(report.lastInputSize, 640u * 480 * 3) << "whole 640 x 480 RGB24 idle frames";
  // The top rows of the idle screen are black.
  EXPECT_EQ(std::count(report.lastInput, report.lastInput + ZELVO_TEST_INPUT_KEPT, 0),
            ZELVO_TEST_INPUT_KEPT);
  out.Close();
}

}  // namespace
}  // namespace zelvo::output
