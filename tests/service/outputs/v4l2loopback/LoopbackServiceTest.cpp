// The device service with its v4l2loopback output, without the kernel: the
// options that choose the outputs, and the output against a fake sysfs tree
// whose device nodes are plain files (every V4L2 call on them fails), so
// each fault is said once, the devices go on serving the engine, and a
// device that appears later is picked up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceOptions.h"
#include "service/DeviceCalls.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

using devices::OutputKind;
using nlohmann::json;

struct OptionsCase {
  std::vector<std::string> words;
  bool valid;
  bool automatic = false;
  std::vector<OutputKind> outputs = {};
};

class OutputOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(OutputOptions, ChooseTheOutputsInTheirOrderEachOnce) {
  const OptionsCase& c = GetParam();
  std::string error;
  auto options = devices::ParseServiceOptions(c.words, &error);
  ASSERT_EQ(options.has_value(), c.valid) << error;
  if (!c.valid) {
    EXPECT_NE(error.find("--"), std::string::npos) << error;
    return;
  }
  EXPECT_EQ(options->outputAuto, c.automatic);
  EXPECT_EQ(options->outputs, c.outputs);
}

INSTANTIATE_TEST_SUITE_P(
    Words, OutputOptions,
    testing::Values(
        OptionsCase{{}, true, true, {}}, OptionsCase{{"--output", "none"}, true, false, {}},
        OptionsCase{{"--output", "pipewire"}, true, false, {OutputKind::kPipeWire}},
        OptionsCase{{"--output", "v4l2loopback"}, true, false, {OutputKind::kV4l2Loopback}},
        OptionsCase{{"--output", "pipewire,v4l2loopback"},
                    true,
                    false,
                    {OutputKind::kPipeWire, OutputKind::kV4l2Loopback}},
        OptionsCase{{"--output", "v4l2loopback,pipewire"},
                    true,
                    false,
                    {OutputKind::kV4l2Loopback, OutputKind::kPipeWire}},
        // The last --output counts.
        OptionsCase{{"--output", "pipewire", "--output", "none"}, true, false, {}},
        OptionsCase{{"--output", "pipewire,pipewire"}, false},
        OptionsCase{{"--output", "none,pipewire"}, false},
        OptionsCase{{"--output", "v4l2loopback,none"}, false},
        OptionsCase{{"--output", "pipewire,"}, false},
        OptionsCase{{"--output", ",pipewire"}, false}, OptionsCase{{"--output", ""}, false},
        OptionsCase{{"--output", "v4l2"}, false},
        OptionsCase{{"--output", "pipewire v4l2loopback"}, false},
        OptionsCase{{"--v4l2-format", "1281x720"}, false},
        OptionsCase{{"--v4l2-format", "1280x720:mjpeg"}, false},
        OptionsCase{{"--v4l2-format"}, false}, OptionsCase{{"--v4l2-root", ""}, false}));

TEST(OutputOptions, TheV4l2FormatIsTakenAsGiven) {
  std::string error;
  auto defaults = devices::ParseServiceOptions({}, &error);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->v4l2Format.ToString(), "1280x720:yuyv@30");
  EXPECT_EQ(defaults->v4l2Root, "/");
  auto options = devices::ParseServiceOptions(
      {"--v4l2-format", "640x360:i420@15", "--v4l2-root", "/tmp/x"}, &error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->v4l2Format.ToString(), "640x360:i420@15");
  EXPECT_EQ(options->v4l2Root, "/tmp/x");
}

// A fake root: sys/devices/virtual/video4linux/videoN/name and dev/videoN.
class FakeLoopback : public testing::Test {
 protected:
  FakeLoopback() { std::filesystem::create_directories(root_ + "/dev"); }
  // A device labelled `label`; its node a plain file, or missing.
  void Device(int number, const std::string& label, bool node = true) {
    std::string folder = root_ + "/sys/devices/virtual/video4linux/video" + std::to_string(number);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/name") << label << "\n";
    if (node) std::ofstream(root_ + "/dev/video" + std::to_string(number)) << "";
  }
  std::vector<std::string> Serve(std::vector<std::string> options) {
    options.insert(options.end(), {"--v4l2-root", root_});
    return options;
  }
  // Waits (at most 30 s) until `done` holds for the service's stderr.
  static bool WaitForError(const DeviceService& service,
                           const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done(service.ErrorOutput())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }
  // What output `name` shows of a device, null when it shows nothing.
  static json Shown(const json& device, const std::string& name) {
    for (const json& output : device.value("outputs", json::array())) {
      if (output.value("name", "") == name) return output;
    }
    return nullptr;
  }
  static json Loopback(const json& status, int camera) {
    return Shown(status["cameras"][camera], "v4l2loopback");
  }

  TestEnvironment scratch_;
  std::string root_ = scratch_.Root() + "/fake";
};

TEST_F(FakeLoopback, EachFaultIsSaidOnceAndTheDevicesGoOnServingTheEngine) {
  Device(5, "Zelvo Webcam");
  Device(2, "Zelvo Webcam #3", false);  // in sysfs, but no node (yet)
  DeviceService service(Serve({"--output", "v4l2loopback"}));
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string node = root_ + "/dev/video5";
  ASSERT_TRUE(WaitForError(service, [](const std::string& err) {
    return err.find("Zelvo Webcam #3") != std::string::npos &&
           err.find("VIDIOC_QUERYCAP") != std::string::npos &&
           err.find("no device labelled") != std::string::npos;
  })) << service.ErrorOutput();
  // Two more rounds of looking: nothing new to say.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string err = service.ErrorOutput();
  EXPECT_EQ(Count(err, "\n"), 3u) << err;
  EXPECT_EQ(Count(err, "zelvo-devices: v4l2loopback: Zelvo Webcam (" + node +
                           "): VIDIOC_QUERYCAP: Inappropriate ioctl for device"),
            1u)
      << err;
  EXPECT_EQ(Count(err, "Zelvo Webcam #3 (" + root_ + "/dev/video2): open: No such file"), 1u)
      << err;
  EXPECT_EQ(Count(err, "no device labelled \"Zelvo Webcam #2\", \"Zelvo Webcam #4\""), 1u) << err;

  json status = service.Status();
  EXPECT_EQ(status.value("output", ""), "v4l2loopback");
  EXPECT_EQ(Loopback(status, 0).value("state", ""), "failed") << status.dump();
  EXPECT_EQ(Loopback(status, 0).value("node", ""), node);
  EXPECT_EQ(Loopback(status, 1).value("state", ""), "missing");
  EXPECT_EQ(Loopback(status, 0), status["cameras"][0]["output"]);
  // No device is written, so none asks the engine for its format.
  EXPECT_EQ(status["cameras"][0]["format"]["width"], 640);
  // The engine's side goes on as ever.
  auto camera = OpenByName(CameraName(0));
  ASSERT_TRUE(camera);
  ASSERT_TRUE(Call(*camera, kAttach, Words({100, 0})).ok);
  ASSERT_TRUE(Call(*camera, kWrite, std::vector<uint8_t>(640 * 480 * 3, 7), 28).ok);
  EXPECT_EQ(service.Status()["cameras"][0].value("frames", 0), 1);
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(FakeLoopback, ADeviceThatAppearsLaterIsPickedUp) {
  DeviceService service(Serve({"--output", "v4l2loopback"}));
  ASSERT_TRUE(service.Ready()) << service.Failure();
  ASSERT_TRUE(WaitForError(service, [](const std::string& err) {
    return err.find(
               "no device labelled \"Zelvo Webcam\", \"Zelvo Webcam #2\", \"Zelvo Webcam "
               "#3\", \"Zelvo Webcam #4\" (is the v4l2loopback module loaded") != std::string::npos;
  })) << service.ErrorOutput();
  // The module comes, with the second device only.
  Device(7, "Zelvo Webcam #2");
  ASSERT_TRUE(WaitForError(service, [&](const std::string& err) {
    return err.find("Zelvo Webcam #2 (" + root_ + "/dev/video7): VIDIOC_QUERYCAP") !=
               std::string::npos &&
           err.find(
               "no device labelled \"Zelvo Webcam\", \"Zelvo Webcam #3\", \"Zelvo Webcam "
               "#4\"") != std::string::npos;
  })) << service.ErrorOutput();
  EXPECT_EQ(Loopback(service.Status(), 1).value("state", ""), "failed");
  EXPECT_EQ(service.Stop(), 0);
}

// Started before the module is loaded (and with no PipeWire), the service
// by default keeps looking, and writes the devices once they appear.
TEST_F(FakeLoopback, ByDefaultTheServiceLooksForTheDevicesUntilTheyAppear) {
  DeviceService service(Serve({}));
  ASSERT_TRUE(service.Ready()) << service.Failure();
  json status = service.Status();
  EXPECT_EQ(status.value("output", ""), "pipewire,v4l2loopback");
  EXPECT_EQ(Loopback(status, 3).value("state", ""), "missing") << status.dump();
  ASSERT_TRUE(WaitForError(service, [](const std::string& err) {
    return err.find("no device labelled \"Zelvo Webcam\"") != std::string::npos;
  })) << service.ErrorOutput();
  const auto appeared = std::chrono::steady_clock::now();
  Device(3, "Zelvo Webcam #4");
  ASSERT_TRUE(WaitForError(service, [&](const std::string& err) {
    return err.find("Zelvo Webcam #4 (" + root_ + "/dev/video3): VIDIOC_QUERYCAP") !=
           std::string::npos;
  })) << service.ErrorOutput();
  std::printf("the device was taken up %.2f s after it appeared\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - appeared).count());
  EXPECT_EQ(Loopback(service.Status(), 3).value("state", ""), "failed");
  EXPECT_EQ(service.Stop(), 0);
  // What each output waits for is said once, and so is the device it found.
  std::string err = service.ErrorOutput();
  EXPECT_EQ(Count(err,
                  "zelvo-devices: PipeWire is not running for this user; its nodes are "
                  "published when it starts\n"),
            1u)
      << err;
  EXPECT_EQ(Count(err, "Zelvo Webcam #4 (" + root_ + "/dev/video3)"), 1u) << err;
  EXPECT_EQ(err.find("output none"), std::string::npos) << err;
}

TEST_F(FakeLoopback, BesidePipeWireBothOutputsRunAndReport) {
  Device(0, "Zelvo Webcam");
  DeviceService service(Serve({"--output", "pipewire,v4l2loopback"}));
  ASSERT_TRUE(service.Ready()) << service.Failure();
  json status = service.Status();
  EXPECT_EQ(status.value("output", ""), "pipewire,v4l2loopback");
  json camera = status["cameras"][0];
  // "outputs" in the order asked; "output" stays the first output's, as the
  // PipeWire tools read it.
  ASSERT_EQ(camera["outputs"].size(), 2u) << camera.dump();
  EXPECT_EQ(camera["outputs"][0].value("name", ""), "pipewire");
  EXPECT_EQ(camera["outputs"][1].value("name", ""), "v4l2loopback");
  EXPECT_EQ(camera["output"], camera["outputs"][0]);
  EXPECT_FALSE(Shown(camera, "pipewire").value("connected", true));
  // Microphones have no v4l2loopback device.
  json microphone = status["microphones"][0];
  EXPECT_TRUE(Shown(microphone, "pipewire").is_object()) << microphone.dump();
  EXPECT_TRUE(Shown(microphone, "v4l2loopback").is_null());
  EXPECT_EQ(service.Stop(), 0);
  std::string err = service.ErrorOutput();
  EXPECT_NE(err.find("PipeWire is not running for this user"), std::string::npos) << err;
  EXPECT_NE(err.find("Zelvo Webcam (" + root_ + "/dev/video0)"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelvo::test
