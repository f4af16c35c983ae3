// The device service's PipeWire output against a real private PipeWire
// stack (session D-Bus, pipewire, wireplumber, pipewire-pulse) that each test
// starts in its own runtime folder, read by the programs a user's video call
// would use: GStreamer's pipewiresrc, pw-record, parec. Pictures and sound
// come from the engine and the phone simulator, or straight from the test
// where a test needs to know every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "integration/EngineTestSupport.h"
#include "platform/Clock.h"
#include "service/DeviceCalls.h"
#include "service/outputs/pipewire/StreamReader.h"
#include "support/DeviceService.h"
#include "support/PhonePicture.h"
#include "support/PhoneProcess.h"
#include "support/PipeWireStack.h"

namespace zelvo::test {
namespace {

constexpr int kPatienceMs = 60000;
constexpr int kSampleRate = 48000;
constexpr const char* kModes = "640x480@30,1280x720@30,1920x1080@30";

using engine::Engine;

// The device service with the PipeWire output and a private stack beside
// it. The service starts first and finds the daemon once the stack is up,
// as it does when the desktop's PipeWire starts after it.
class PipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without PipeWire skips the layer; ./run.sh test fails on
    // that skip unless ZELVO_ALLOW_SKIP names pipewire.
    std::string missing;
    if (!PipeWireStack::Installed(&missing)) {
      GTEST_SKIP() << "no PipeWire stack here: " << missing << " is not installed";
    }
    ASSERT_TRUE(service.Ready()) << service.Failure();
    stack = std::make_unique<PipeWireStack>(service.Environment().RuntimeDir());
    ASSERT_TRUE(stack->Ready()) << stack->Failure();
  }
  void TearDown() override {
    if (engine) engine->Stop();
    engine.reset();
    phone.reset();
    stack.reset();
  }

  // An engine connected to a simulated phone offering kModes.
  void ConnectPhone(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{
        "--id", "3e000000000000000000000000000005", "--name", "PipeWire", "--modes", kModes};
    args.insert(args.end(), extra.begin(), extra.end());
    phone = std::make_unique<PhoneProcess>(args);
    ASSERT_TRUE(phone->Ready());
    engine = std::make_unique<Engine>(0, nullptr);
    ASSERT_TRUE(engine->Open());
    // The engine's devices are published now that it is attached.
    ASSERT_TRUE(stack->WaitForNode("zelvo-webcam")) << "the camera node never appeared";
    ASSERT_TRUE(stack->WaitForNode("zelvo-webcam-audio")) << "the microphone node never appeared";
    AnnounceOnLoopback(*engine, MakePhoneId(0x3e, 0x05), phone->LinkPort());
  }
  // The linked phone has sent its first second of sound.
  bool WaitForSound() {
    return phone->WaitFor(
        [](const nlohmann::json& j) {
          return IsEvent(j, "sent") && j.value("message", "") == "audio_packet" &&
                 j.value("packet", 0) >= 50;
        },
        kPatienceMs);
  }

  nlohmann::json Camera(int index = 0) const {
    nlohmann::json status = service.Status();
    return status.is_null() ? status : status["cameras"][index];
  }
  nlohmann::json Microphone(int index = 0) const {
    nlohmann::json status = service.Status();
    return status.is_null() ? status : status["microphones"][index];
  }

  std::string Path(const std::string& name) const {
    return service.Environment().Root() + "/" + name;
  }

  DeviceService service{{"--output", "pipewire"}};
  std::unique_ptr<PipeWireStack> stack;
  std::unique_ptr<PhoneProcess> phone;
  std::unique_ptr<Engine> engine;
};

// ---- reading the camera ----

struct Reading {
  std::vector<uint8_t> frame;  // the last frame read
  std::string error;           // empty when the reader worked
};

size_t FrameBytes(const std::string& format, int width, int height) {
  size_t pixels = static_cast<size_t>(width) * height;
  return format == "I420" ? pixels * 3 / 2 : pixels * 2;
}

// Reads `count` frames of camera `node` as format WxH with pipewiresrc and
// keeps the last one; with `keep` false the frames go nowhere (a reader
// that only wants the camera to stream its format).
Reading ReadCamera(const std::string& folder, const std::string& node, const std::string& format,
                   int width, int height, int count, bool keep = true, int seconds = 90) {
  Reading reading;
  std::string file = folder + "/frames-" + format + ".raw";
  std::vector<std::string> args{"-q",
                                "pipewiresrc",
                                "target-object=" + node,
                                "num-buffers=" + std::to_string(count),
                                "!",
                                "video/x-raw,format=" + format + ",width=" + std::to_string(width) +
                                    ",height=" + std::to_string(height),
                                "!"};
  if (keep) {
    args.insert(args.end(), {"filesink", "location=" + file});
  } else {
    args.push_back("fakesink");
  }
  unlink(file.c_str());
  CommandResult r = PipeWireStack::RunFor(seconds, "gst-launch-1.0", args);
  if (r.exitCode != 0) {
    reading.error =
        "gst-launch-1.0 ended with " + std::to_string(r.exitCode) + ": " + r.err + r.out;
    return reading;
  }
  if (!keep) return reading;
  std::string bytes = ReadFileBytes(file);
  size_t size = FrameBytes(format, width, height);
  if (bytes.size() < size || bytes.size() % size != 0) {
    reading.error = file + " holds " + std::to_string(bytes.size()) + " bytes, not frames of " +
                    std::to_string(size);
    return reading;
  }
  reading.frame.assign(bytes.end() - static_cast<long>(size), bytes.end());
  return reading;
}

// I420 planes (Y, then U and V at half size) as packed YUY2, each chroma
// row serving two picture rows: enough to read the frame code.
std::vector<uint8_t> I420ToYuy2(const std::vector<uint8_t>& i420, int width, int height) {
  std::vector<uint8_t> yuy2(static_cast<size_t>(width) * height * 2);
  const uint8_t* y = i420.data();
  const uint8_t* u = y + static_cast<size_t>(width) * height;
  const uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; x += 2) {
      uint8_t* out = &yuy2[(static_cast<size_t>(row) * width + x) * 2];
      size_t c = static_cast<size_t>(row / 2) * (width / 2) + x / 2;
      out[0] = y[static_cast<size_t>(row) * width + x];
      out[1] = u[c];
      out[2] = y[static_cast<size_t>(row) * width + x + 1];
      out[3] = v[c];
    }
  }
  return yuy2;
}

// The PSNR of an I420 frame against the phone's source picture, all planes.
double I420Psnr(const std::vector<uint8_t>& i420, const Yuv420Picture& source) {
  std::vector<uint8_t> expected;
  for (int row = 0; row < source.height; ++row) {
    auto at = source.y.begin() + static_cast<long>(row) * source.yStride;
    expected.insert(expected.end(), at, at + source.width);
  }
  for (const auto* plane : {&source.u, &source.v}) {
    for (int row = 0; row < source.height / 2; ++row) {
      auto at = plane->begin() + static_cast<long>(row) * source.cStride;
      expected.insert(expected.end(), at, at + source.width / 2);
    }
  }
  if (expected.size() != i420.size()) return 0.0;
  return Psnr(i420.data(), expected.data(), i420.size());
}

// Devices attached as an engine attaches them: the microphone, then the camera.
std::vector<std::unique_ptr<platform::DeviceConnection>> AttachDevices(int count) {
  std::vector<std::unique_ptr<platform::DeviceConnection>> devices;
  for (int i = 0; i < count; ++i) {
    auto index = static_cast<uint32_t>(i);
    auto microphone = OpenByName(MicrophoneName(i));
    auto camera = OpenByName(CameraName(i));
    if (!microphone || !Call(*microphone, kAttach, Words({1, index})).ok || !camera ||
        !Call(*camera, kAttach, Words({100, index})).ok) {
      return {};
    }
    devices.push_back(std::move(microphone));
    devices.push_back(std::move(camera));
  }
  return devices;
}

TEST_F(PipeWireTest, EveryAttachedDeviceIsANodeOfItsKindWithOneFormatPerPixelFormatAndSize) {
  auto attached = AttachDevices(4);
  ASSERT_EQ(attached.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    std::string suffix = i == 0 ? "" : "-" + std::to_string(i + 1);
    SCOPED_TRACE("device " + std::to_string(i));
    ASSERT_TRUE(stack->WaitForNode("zelvo-webcam" + suffix));
    ASSERT_TRUE(stack->WaitForNode("zelvo-webcam-audio" + suffix));
    nlohmann::json camera = stack->Node("zelvo-webcam" + suffix);
    ASSERT_FALSE(camera.is_null());
    const auto& props = camera["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("node.description", ""), CameraName(i));

    // Every pixel format and size in a param of its own, with a fixed size:
    // with no phone linked, the default set at 30 frames a second.
    const auto& formats = camera["info"]["params"]["EnumFormat"];
    ASSERT_TRUE(formats.is_array());
    std::vector<std::string> seen;
    for (const auto& f : formats) {
      ASSERT_TRUE(f["size"].contains("width")) << "a size choice: " << f.dump();
      int width = f["size"]["width"], height = f["size"]["height"];
      seen.push_back(f.value("format", "") + " " + std::to_string(width) + "x" +
                     std::to_string(height));
      EXPECT_EQ(f["framerate"].dump(), "{\"denom\":1,\"num\":30}") << seen.back();
    }
    std::vector<std::string> expected;
    for (const char* pixel : {"YUY2", "I420"}) {
      for (const char* size :
           {"640x360", "640x480", "960x540", "1280x720", "1280x960", "1920x1080"}) {
        expected.push_back(std::string(pixel) + " " + size);
      }
    }
    EXPECT_EQ(seen, expected);

    nlohmann::json microphone = stack->Node("zelvo-webcam-audio" + suffix);
    ASSERT_FALSE(microphone.is_null());
    const auto& mprops = microphone["info"]["props"];
    EXPECT_EQ(mprops.value("media.class", ""), "Audio/Source");
    EXPECT_EQ(mprops.value("node.description", ""), MicrophoneName(i));
    EXPECT_EQ(mprops.value("node.latency", ""), "480/48000");
    const auto& sound = microphone["info"]["params"]["EnumFormat"];
    ASSERT_EQ(sound.size(), 1u) << sound.dump();
    EXPECT_EQ(sound[0].value("format", ""), "S16LE");
    EXPECT_EQ(sound[0].value("rate", 0), kSampleRate);
    EXPECT_EQ(sound[0].value("channels", 0), 1);
  }
  // The microphone's sound is made inside each graph cycle, so the service
  // asks for a real-time data thread as PipeWire's own audio tools do: the
  // daemon sees the configuration its client was made with.
  nlohmann::json microphone = stack->Node("zelvo-webcam-audio");
  ASSERT_FALSE(microphone.is_null());
  const int client = microphone["info"]["props"].value("client.id", 0);
  nlohmann::json clientProps;
  for (const auto& object : stack->Dump()) {
    if (object.value("id", -1) == client) clientProps = object["info"]["props"];
  }
  EXPECT_EQ(clientProps.value("config.name", ""), "client-rt.conf") << clientProps.dump();
}

struct PictureCase {
  const char* name;
  const char* pixel;  // as GStreamer names it
  int width, height;
};

class PipeWirePictures : public PipeWireTest, public ::testing::WithParamInterface<PictureCase> {};

// The reader's format reaches the phone: in automatic mode the engine asks
// for the reader's size, and the reader gets the phone's picture at it.
TEST_P(PipeWirePictures, TheReadersFormatReachesThePhoneAndItsPictureTheReader) {
  const PictureCase& c = GetParam();
  ConnectPhone({"--no-audio"});
  ASSERT_TRUE(
      phone->WaitFor([](const nlohmann::json& j) { return IsEvent(j, "frame_ack"); }, kPatienceMs));
  const bool yuy2 = std::string(c.pixel) == "YUY2";
  // A reader of five seconds of frames: enough for the engine to ask the
  // phone for the reader's size, on its own, and for the phone to send it.
  Reading watcher = ReadCamera(service.Environment().Root(), "zelvo-webcam", c.pixel, c.width,
                               c.height, 150, false);
  ASSERT_TRUE(watcher.error.empty()) << watcher.error;
  EXPECT_TRUE(phone->WaitFor(
      [&](const nlohmann::json& j) {
        return IsEvent(j, "format_request") && j.value("width", 0) == c.width &&
               j.value("height", 0) == c.height;
      },
      kPatienceMs))
      << "no FormatRequest for " << c.width << "x" << c.height;
  ASSERT_TRUE(phone->WaitFor(
      [&](const nlohmann::json& j) {
        return (IsEvent(j, "stream_started") || IsEvent(j, "stream_changed")) &&
               j.value("width", 0) == c.width && j.value("height", 0) == c.height;
      },
      kPatienceMs));
  // The next reader of that format gets the phone's pictures at that size.
  Reading reading =
      ReadCamera(service.Environment().Root(), "zelvo-webcam", c.pixel, c.width, c.height, 10);
  ASSERT_TRUE(reading.error.empty()) << reading.error;
  // The camera reports the reader's format as its driver format, in YUY2,
  // under a new format generation.
  nlohmann::json camera = Camera();
  EXPECT_EQ(camera["format"]["text"],
            std::to_string(c.width) + "x" + std::to_string(c.height) + ":yuy2:30");
  EXPECT_GT(camera["formatGeneration"].get<int>(), 1);

  std::vector<uint8_t> pixels = yuy2 ? reading.frame : I420ToYuy2(reading.frame, c.width, c.height);
  ASSERT_EQ(pixels.size(), static_cast<size_t>(c.width) * c.height * 2);
  int number = ReadPhoneFrameNumber(pixels.data(), c.width, c.height, true);
  ASSERT_GE(number, 0) << "the last frame carries no frame code";
  Yuv420Picture source = PhoneSourcePicture(c.width, c.height, static_cast<uint64_t>(number), 30);
  double psnr = 0;
  if (yuy2) {
    std::vector<uint8_t> expected = ToCameraPixels(source, true);
    psnr = Psnr(pixels.data(), expected.data(), pixels.size());
    // The engine's YUY2 frames went out as they were written: read in its slots.
    EXPECT_GT(camera["output"]["inPlace"].get<int>(), 0) << camera.dump();
  } else {
    psnr = I420Psnr(reading.frame, source);
  }
  RecordProperty("psnr_db", std::to_string(psnr));
  EXPECT_GT(psnr, 30.0);
}

INSTANTIATE_TEST_SUITE_P(ReaderFormats, PipeWirePictures,
                         ::testing::Values(PictureCase{"Yuy2_640x480", "YUY2", 640, 480},
                                           PictureCase{"I420_1280x720", "I420", 1280, 720}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- a still camera, written by the test itself ----

// Writes frames to camera 0 as the engine does: Attach, Query for the
// format, then one Write per frame in the format the last reply named.
class CameraWriter {
 public:
  CameraWriter() : device_(OpenByName(CameraName(0))) {
    if (!device_ || !Call(*device_, kAttach, Words({100, 0})).ok) device_.reset();
    if (device_) Query();
  }
  bool Ready() const { return device_ != nullptr; }

  // Asks the camera for the format it wants now.
  void Query() {
    Answer status = Call(*device_, kQuery, Words({100, 0}), 32);
    if (status.output.size() == 32 && WordAt(status.output, 3) != 0) {
      width_ = WordAt(status.output, 1);
      height_ = WordAt(status.output, 2);
      yuy2_ = WordAt(status.output, 4) != 0;
    }
  }

  // Writes `frame` if it has the size the camera wants; the reply's format
  // becomes the one next frames must have. True when the frame was of the
  // wanted size.
  bool Write(const std::vector<uint8_t>& frame) {
    bool fits = frame.size() == FrameBytes();
    Answer reply = Call(*device_, kWrite, frame, 28);
    if (reply.output.size() >= 16 && WordAt(reply.output, 2) != 0) {
      width_ = WordAt(reply.output, 0);
      height_ = WordAt(reply.output, 1);
      yuy2_ = WordAt(reply.output, 3) != 0;
    }
    return fits && reply.ok;
  }
  size_t FrameBytes() const { return static_cast<size_t>(width_) * height_ * (yuy2_ ? 2 : 3); }
  bool Wants(uint32_t width, uint32_t height) const {
    return yuy2_ && width_ == width && height_ == height;
  }

 private:
  std::unique_ptr<platform::DeviceConnection> device_;
  uint32_t width_ = 640, height_ = 480;
  bool yuy2_ = false;
};

// A YUY2 picture whose every byte tells its place.
std::vector<uint8_t> PatternFrame(int width, int height, int seed) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>(16 + (i * 7 + i / 1280 * 3 + static_cast<size_t>(seed)) % 220);
  }
  return frame;
}

TEST_F(PipeWireTest, AStillCamerasLatestFrameReachesEveryNewReaderAsWritten) {
  CameraWriter writer;
  ASSERT_TRUE(writer.Ready());
  ASSERT_TRUE(stack->WaitForNode("zelvo-webcam"));
  // The first reader waits for a frame; its format becomes the camera's.
  Reading first;
  std::thread reader([&] {
    first = ReadCamera(service.Environment().Root(), "zelvo-webcam", "YUY2", 640, 480, 1, true, 20);
  });
  const std::vector<uint8_t> picture = PatternFrame(640, 480, 5);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Once the reader's format is the camera's, one frame is written, and
  // nothing after it.
  while (!writer.Wants(640, 480) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writer.Query();
  }
  bool wanted = writer.Wants(640, 480);
  if (wanted) {
    EXPECT_TRUE(writer.Write(picture));
  }
  reader.join();
  ASSERT_TRUE(wanted) << Camera().dump() << first.error;
  ASSERT_TRUE(first.error.empty()) << first.error << Camera().dump();
  EXPECT_TRUE(first.frame == picture) << "the YUY2 frame was changed on its way";

  // Later readers, in either format, get that same frame: the camera has
  // kept still since.
  Reading again =
      ReadCamera(service.Environment().Root(), "zelvo-webcam", "YUY2", 640, 480, 1, true, 20);
  ASSERT_TRUE(again.error.empty()) << again.error << Camera().dump();
  EXPECT_TRUE(again.frame == picture);
  Reading planar = ReadCamera(service.Environment().Root(), "zelvo-webcam", "I420", 640, 480, 1);
  ASSERT_TRUE(planar.error.empty()) << planar.error;
  ASSERT_EQ(planar.frame.size(), 640u * 480 * 3 / 2);
  // Converting to I420 keeps every luma byte.
  size_t lumaDiffers = 0;
  for (size_t i = 0; i < 640u * 480; ++i) lumaDiffers += planar.frame[i] != picture[i * 2];
  EXPECT_EQ(lumaDiffers, 0u);
  EXPECT_EQ(Camera()["frames"].get<int>(), 1) << "one frame in all was kept";
}

TEST_F(PipeWireTest, ARestartedDaemonIsReconnectedToWithoutRestartingTheService) {
  auto microphone = OpenByName(MicrophoneName(0));
  ASSERT_TRUE(microphone && Call(*microphone, kAttach, Words({1, 0})).ok);
  CameraWriter writer;
  ASSERT_TRUE(writer.Ready());
  ASSERT_TRUE(stack->WaitForNode("zelvo-webcam"));
  std::atomic<bool> writing{true};
  // The engine's pace: a frame every 33 ms in whatever format is wanted.
  std::thread pace([&] {
    int seed = 0;
    while (writing.load(std::memory_order_relaxed)) {
      std::vector<uint8_t> frame(writer.FrameBytes(), static_cast<uint8_t>(0x50 + seed++ % 64));
      writer.Write(frame);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  Reading before = ReadCamera(service.Environment().Root(), "zelvo-webcam", "YUY2", 640, 480, 5);
  EXPECT_TRUE(before.error.empty()) << before.error;

  ASSERT_TRUE(stack->RestartDaemons()) << stack->Failure();
  EXPECT_TRUE(stack->WaitForNode("zelvo-webcam")) << "the camera node did not come back";
  EXPECT_TRUE(stack->WaitForNode("zelvo-webcam-audio"));
  Reading after = ReadCamera(service.Environment().Root(), "zelvo-webcam", "YUY2", 640, 480, 5);
  EXPECT_TRUE(after.error.empty()) << after.error;
  EXPECT_EQ(after.frame.size(), 640u * 480 * 2);
  writing = false;
  pace.join();
  EXPECT_TRUE(Camera()["output"]["connected"].get<bool>());
}

// Started with no --output before PipeWire runs (enabled before the desktop's
// PipeWire starts, or before PipeWire is installed), the service publishes
// the nodes of its attached devices once a daemon comes, and again after it
// restarts.
TEST(PipeWireByDefault, TheServiceStartedBeforePipeWirePublishesOnceItRuns) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  EXPECT_FALSE(service.Status()["cameras"][0]["output"].value("daemon", true));
  // Devices an engine feeds: their nodes are the ones published.
  auto camera = OpenByName(CameraName(0));
  auto microphone = OpenByName(MicrophoneName(3));
  ASSERT_TRUE(camera && Call(*camera, kAttach, Words({100, 0})).ok);
  ASSERT_TRUE(microphone && Call(*microphone, kAttach, Words({1, 3})).ok);
  const auto started = std::chrono::steady_clock::now();
  PipeWireStack stack(service.Environment().RuntimeDir());
  ASSERT_TRUE(stack.Ready()) << stack.Failure();
  const double stackSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(stack.WaitForNode("zelvo-webcam")) << service.ErrorOutput();
  EXPECT_TRUE(stack.WaitForNode("zelvo-webcam-audio-4"));
  EXPECT_TRUE(service.Status()["cameras"][0]["output"].value("daemon", false));
  std::printf("the nodes were published %.2f s after the stack's daemons were up\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() -
                  stackSeconds);
  ASSERT_TRUE(stack.RestartDaemons()) << stack.Failure();
  EXPECT_TRUE(stack.WaitForNode("zelvo-webcam")) << "the camera node did not come back";
  std::string err = service.ErrorOutput();
  EXPECT_EQ(err.find("zelvo-devices: PipeWire is not running for this user; its nodes are "
                     "published when it starts\n"),
            0u)
      << err;
  EXPECT_NE(err.find("zelvo-devices: output pipewire: connected"), std::string::npos) << err;
}

// ---- the microphone ----

// The 16-bit samples of a WAV file, wherever its data chunk starts.
std::vector<int16_t> WavSamples(const std::string& bytes) {
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<int16_t> samples(count);
      std::memcpy(samples.data(), bytes.data() + at + 8, count * 2);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

std::vector<int16_t> RawSamples(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The tone's frequency from the median period between upward zero
// crossings of its loud stretch; 0 when there is no tone.
double ToneHertz(const std::vector<int16_t>& s) {
  std::vector<double> crossings;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0 && std::abs(s[i] - s[i - 1]) > 200) {
      crossings.push_back(static_cast<double>(i - 1) +
                          static_cast<double>(-s[i - 1]) / static_cast<double>(s[i] - s[i - 1]));
    }
  }
  if (crossings.size() < 100) return 0.0;
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  std::sort(periods.begin(), periods.end());
  double median = periods[periods.size() / 2];
  double sum = 0;
  size_t whole = 0;
  for (double p : periods) {
    if (std::fabs(p - median) <= 0.02 * median) {
      sum += p;
      ++whole;
    }
  }
  return whole == 0 ? 0.0 : kSampleRate * static_cast<double>(whole) / sum;
}

struct RecorderCase {
  const char* name;
  bool pulse;  // parec through pipewire-pulse, else pw-record
};

class PipeWireRecorders : public PipeWireTest,
                          public ::testing::WithParamInterface<RecorderCase> {};

TEST_P(PipeWireRecorders, TheMicrophoneHoldsThePhonesTone) {
  ConnectPhone();
  ASSERT_TRUE(WaitForSound());
  std::vector<int16_t> samples;
  if (GetParam().pulse) {
    CommandResult r = PipeWireStack::RunFor(
        3, "parec",
        {"-d", "zelvo-webcam-audio", "--rate=48000", "--channels=1", "--format=s16le", "--raw"});
    samples = RawSamples(r.out);
  } else {
    std::string wav = Path("tone.wav");
    PipeWireStack::RunFor(3, "pw-record",
                          {"--target", "zelvo-webcam-audio", "--rate", "48000", "--channels", "1",
                           "--format", "s16", wav});
    samples = WavSamples(ReadFileBytes(wav));
  }
  ASSERT_GT(samples.size(), static_cast<size_t>(kSampleRate)) << "less than a second recorded";
  double hertz = ToneHertz(samples);
  RecordProperty("hertz", std::to_string(hertz));
  EXPECT_NEAR(hertz, 440.0, 1.0);
  nlohmann::json output = Microphone()["output"];
  RecordProperty("graph_quantum", output.value("quantum", 0));
  std::printf("graph quantum while recording: %d frames at 48 kHz\n", output.value("quantum", 0));
  EXPECT_GT(output.value("cycles", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Recorders, PipeWireRecorders,
                         ::testing::Values(RecorderCase{"PwRecord", false},
                                           RecorderCase{"Parec", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- the microphone beside the camera ----

// A mono 16-bit 48 kHz WAV file of `seconds` of a quiet tone: what the other
// side of a call plays into the sound card.
void WriteToneWav(const std::string& path, int seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds) * kSampleRate);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(2000.0 * std::sin(2.0 * M_PI * 300.0 * i / kSampleRate));
  }
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string wav = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) +
                    std::string("\x01\x00\x01\x00", 4) + u32(kSampleRate) + u32(kSampleRate * 2) +
                    std::string("\x02\x00\x10\x00", 4) + "data" + u32(bytes);
  wav.append(reinterpret_cast<const char*>(samples.data()), bytes);
  std::ofstream(path, std::ios::binary) << wav;
}

// A program that runs in the background until the object ends it (SIGINT,
// then SIGKILL), and with the test process whatever happens.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~BackgroundProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  // Whether it still runs.
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A recording read from a recorder's standard output as it came.
struct TimedRecording {
  std::vector<int16_t> samples;
  double seconds = 0;  // from the first piece of sound to the last
  double RealTime() const {
    return seconds > 0 ? static_cast<double>(samples.size()) / kSampleRate / seconds : 0.0;
  }
};

TimedRecording RecordRaw(bool pulse, int seconds) {
  std::vector<OutputPiece> pieces;
  CommandResult r =
      pulse
          ? PipeWireStack::RunFor(seconds, "parec",
                                  {"-d", "zelvo-webcam-audio", "--rate=48000", "--channels=1",
                                   "--format=s16le", "--raw", "--latency-msec=20"},
                                  &pieces)
          : PipeWireStack::RunFor(seconds, "pw-record",
                                  {"--target", "zelvo-webcam-audio", "--rate", "48000",
                                   "--channels", "1", "--format", "s16", "--latency", "20ms", "-"},
                                  &pieces);
  TimedRecording recording;
  std::string bytes = r.out;
  // What pw-record writes to a pipe starts with a WAV header.
  if (bytes.compare(0, 4, "RIFF") == 0) {
    size_t data = bytes.find("data");
    size_t skip = data == std::string::npos ? bytes.size() : data + 8;
    bytes.erase(0, skip);
    for (size_t left = skip; !pieces.empty() && left > 0;) {
      size_t take = std::min(left, pieces.front().bytes);
      pieces.front().bytes -= take;
      left -= take;
      if (pieces.front().bytes == 0) pieces.erase(pieces.begin());
    }
  }
  recording.samples = RawSamples(bytes);
  if (pieces.size() >= 2) {
    // The first piece's sound had all come by its arrival, so the span
    // runs from the start of the sound after it.
    recording.samples.erase(
        recording.samples.begin(),
        recording.samples.begin() +
            static_cast<long>(std::min(pieces.front().bytes / 2, recording.samples.size())));
    recording.seconds = static_cast<double>(pieces.back().atNs - pieces.front().atNs) / 1e9;
  }
  return recording;
}

struct ClockCase {
  const char* name;
  bool soundCard;  // a stand-in sound card drives a graph of its own, playing
  bool pulse;      // the recorder: parec through pipewire-pulse, else pw-record
};

class PipeWireClocks : public PipeWireTest, public ::testing::WithParamInterface<ClockCase> {};

// A call reads the camera and the microphone at once: the sound still comes
// in real time, on its own clock, whether or not a sound card runs a graph
// beside it, and never in the camera's steps.
TEST_P(PipeWireClocks, TheMicrophoneKeepsRealTimeWhileTheCameraIsRead) {
  const ClockCase& c = GetParam();
  std::unique_ptr<BackgroundProgram> playback;
  if (c.soundCard) {
    ASSERT_TRUE(stack->AddStandInSoundCard("stand-in-card")) << stack->Failure();
    std::string wav = Path("far-side.wav");
    WriteToneWav(wav, 60);
    playback = std::make_unique<BackgroundProgram>(
        "pw-play", std::vector<std::string>{"--target", "stand-in-card", wav});
  }
  ConnectPhone();
  ASSERT_TRUE(WaitForSound());
  std::atomic<bool> cameraDone{false};
  Reading camera;
  std::thread cameraReader([&] {
    camera = ReadCamera(service.Environment().Root(), "zelvo-webcam", "YUY2", 640, 480, 30 * 40,
                        false, 16);
    cameraDone = true;
  });
  // The camera is read before the microphone's reader starts, as a call
  // opens the camera first.
  bool cameraStreaming = false;
  for (int i = 0; i < 200 && !cameraStreaming; ++i) {
    nlohmann::json output = Camera()["output"];
    cameraStreaming = output.value("state", "") == "streaming" && output.value("pictures", 0) > 10;
    if (!cameraStreaming) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int picturesBefore = Camera()["output"].value("pictures", 0);
  TimedRecording sound = RecordRaw(c.pulse, 10);
  const int picturesAfter = Camera()["output"].value("pictures", 0);
  const bool cameraThroughout = !cameraDone.load();
  nlohmann::json microphone = Microphone()["output"];
  const bool played = !playback || playback->Running();
  cameraReader.join();
  playback.reset();
  ASSERT_TRUE(cameraStreaming) << Camera().dump();
  EXPECT_TRUE(played) << "the far side's sound stopped";
  EXPECT_TRUE(cameraThroughout) << camera.error;
  // About 30 pictures a second went out while the sound was recorded.
  EXPECT_GT(picturesAfter - picturesBefore, 200) << Camera().dump();

  RecordProperty("real_time_percent", std::to_string(100.0 * sound.RealTime()));
  std::printf("%s: %.2f s of sound in %.2f s (%.1f %% of real time); microphone %s\n", c.name,
              static_cast<double>(sound.samples.size()) / kSampleRate, sound.seconds,
              100.0 * sound.RealTime(), microphone.dump().c_str());
  EXPECT_GT(sound.seconds, 8.0);
  EXPECT_GE(sound.RealTime(), 0.99);
  EXPECT_LE(sound.RealTime(), 1.01);
  EXPECT_NEAR(ToneHertz(sound.samples), 440.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Graphs, PipeWireClocks,
                         ::testing::Values(ClockCase{"NoSoundCard_PwRecord", false, false},
                                           ClockCase{"StandInSoundCard_Parec", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The longest run of exact zeros from sample `from` on, and where it starts.
std::pair<size_t, size_t> LongestZeroRun(const std::vector<int16_t>& s, size_t from) {
  size_t longest = 0, at = 0;
  for (size_t i = from; i < s.size();) {
    if (s[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && s[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      at = i;
    }
    i = end;
  }
  return {longest, at};
}

// Processes that keep every core but one busy while the object lives, as
// `stress` run from a terminal does: a session of their own (the kernel
// shares the processor between sessions, then within each), apart from the
// test's engine, the service and the PipeWire stack.
class CpuLoad {
 public:
  CpuLoad() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    leader_ = fork();
    if (leader_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setsid();
    // The process is a copy of a threaded one: from here on it only forks
    // and computes.
    for (unsigned i = 1; i + 1 < cores; ++i) {
      if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        break;
      }
    }
    volatile uint64_t x = 0;
    for (;;) x = x * 6364136223846793005ULL + 1;
  }
  ~CpuLoad() {
    if (leader_ <= 0) return;
    kill(-leader_, SIGKILL);  // the whole session's process group
    kill(leader_, SIGKILL);   // in case it had not made it yet
    waitpid(leader_, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  pid_t leader_ = -1;
};

struct ContinuityCase {
  const char* name;
  bool loaded;  // processes keep every core but one busy
};

class PipeWireContinuity : public PipeWireTest,
                           public ::testing::WithParamInterface<ContinuityCase> {};

// A recorder that starts while the phone's tone flows gets it without a
// gap: no run of exact zeros (the fill of an underrun, or a cycle the
// reader's graph did not get) once the first 100 ms are past, on a quiet
// machine and on a loaded one.
TEST_P(PipeWireContinuity, ARecordingHoldsNoRunOfZeros) {
  // The loaded case still finds an underrun in about one run of fifteen on
  // a shared machine, where now and then the whole test (phone simulator,
  // engine, service) waits about 100 ms for a processor: it runs only when
  // asked for.
  if (GetParam().loaded && std::getenv("ZELVO_LOADED_SOUND_CHECK") == nullptr) {
    GTEST_SKIP() << "set ZELVO_LOADED_SOUND_CHECK=1 to run the loaded case";
  }
  ConnectPhone();
  ASSERT_TRUE(WaitForSound());
  std::unique_ptr<CpuLoad> load;
  if (GetParam().loaded) load = std::make_unique<CpuLoad>();
  std::string wav = Path("continuity.wav");
  PipeWireStack::RunFor(8, "pw-record",
                        {"--target", "zelvo-webcam-audio", "--rate", "48000", "--channels", "1",
                         "--format", "s16", wav});
  nlohmann::json output = Microphone()["output"];
  load.reset();
  std::vector<int16_t> samples = WavSamples(ReadFileBytes(wav));
  ASSERT_GT(samples.size(), 5u * kSampleRate) << "less than five seconds recorded";
  auto [longest, at] = LongestZeroRun(samples, kSampleRate / 10);
  std::printf("%s: longest zero run %zu samples at %.3f s in %.2f s; microphone %s\n",
              GetParam().name, longest, static_cast<double>(at) / kSampleRate,
              static_cast<double>(samples.size()) / kSampleRate, output.dump().c_str());
  RecordProperty("longest_zero_run", std::to_string(longest));
  // A 440 Hz tone at 16 bits has at most two zero samples in a row.
  EXPECT_LT(longest, 64u) << "a gap of " << longest << " samples at "
                          << static_cast<double>(at) / kSampleRate << " s";
  EXPECT_NEAR(ToneHertz(samples), 440.0, 1.0);
  // What a reader hears lags what came by the sound held in hand and one cycle.
  double latencyMs =
      output.value("backlogMs", 1000.0) + output.value("quantum", 0) * 1000.0 / kSampleRate;
  RecordProperty("latency_ms", std::to_string(latencyMs));
  EXPECT_LT(latencyMs, 50.0) << output.dump();
}

INSTANTIATE_TEST_SUITE_P(Machines, PipeWireContinuity,
                         ::testing::Values(ContinuityCase{"Quiet", false},
                                           ContinuityCase{"Loaded", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The phone sends a white frame and the start of a tone burst at one
// instant, once a second; a reader of both, as a call's capture code reads
// them, gets the sound within 45 ms of the picture.
TEST_F(PipeWireTest, LipSyncOfAFlashAndATonesBurstReadTogether) {
  ConnectPhone({"--marks", "1"});
  ASSERT_TRUE(
      phone->WaitFor([](const nlohmann::json& j) { return IsEvent(j, "frame_ack"); }, kPatienceMs));
  std::vector<StreamReader::Picture> pictures;
  std::vector<StreamReader::Sound> sounds;
  {
    StreamReader reader("zelvo-webcam", 640, 480, "zelvo-webcam-audio");
    ASSERT_TRUE(reader.Failure().empty()) << reader.Failure();
    // The reader's size reaches the phone first; then seven marks.
    ASSERT_TRUE(phone->WaitFor(
        [](const nlohmann::json& j) {
          return (IsEvent(j, "stream_started") || IsEvent(j, "stream_changed")) &&
                 j.value("width", 0) == 640 && j.value("height", 0) == 480;
        },
        kPatienceMs));
    std::this_thread::sleep_for(std::chrono::seconds(8));
    pictures = reader.Pictures();
    sounds = reader.Sounds();
  }
  ASSERT_GT(pictures.size(), 100u);
  ASSERT_GT(sounds.size(), 100u);
  // Flashes: the first white picture of each run. Bursts: the first loud
  // sample 100 ms or more after the last, timed back from its buffer's arrival.
  std::vector<int64_t> flashes, bursts;
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i].luma > 200 && (i == 0 || pictures[i - 1].luma <= 200)) {
      flashes.push_back(pictures[i].arrivedNs);
    }
  }
  int quiet = kSampleRate;
  for (const auto& sound : sounds) {
    const size_t n = sound.samples.size();
    for (size_t j = 0; j < n; ++j) {
      int level = std::abs(static_cast<int>(sound.samples[j]));
      if (level > 4000 && quiet >= kSampleRate / 10) {
        bursts.push_back(sound.arrivedNs -
                         static_cast<int64_t>(n - 1 - j) * 1000000000LL / kSampleRate);
      }
      quiet = level > 4000 ? 0 : quiet + 1;
    }
  }
  ASSERT_GE(flashes.size(), 4u) << "too few flashes seen";
  int loudest = 0;
  size_t loudSamples = 0;
  for (const auto& sound : sounds) {
    for (int16_t v : sound.samples) {
      loudest = std::max(loudest, std::abs(static_cast<int>(v)));
      loudSamples += std::abs(static_cast<int>(v)) > 4000;
    }
  }
  ASSERT_GE(bursts.size(), 4u) << "too few bursts heard; loudest " << loudest << ", " << loudSamples
                               << " loud samples";
  // Each flash against the burst nearest to it.
  int paired = 0;
  for (int64_t flash : flashes) {
    // The first second is the streams starting; a flash at the very end
    // may have come before its sound.
    if (flash < pictures.front().arrivedNs + 1000000000LL ||
        flash > sounds.back().arrivedNs - 300000000LL) {
      continue;
    }
    int64_t nearest = bursts.front();
    for (int64_t burst : bursts) {
      if (std::llabs(burst - flash) < std::llabs(nearest - flash)) nearest = burst;
    }
    double offsetMs = static_cast<double>(nearest - flash) / 1e6;
    std::printf("sound %+.1f ms after the picture\n", offsetMs);
    RecordProperty("offset_ms_" + std::to_string(paired), std::to_string(offsetMs));
    EXPECT_LE(std::fabs(offsetMs), 45.0) << Microphone().dump();
    ++paired;
  }
  EXPECT_GE(paired, 3);
}

// Ten seconds with nobody recording, then a recorder: what it hears first
// was written less than 50 ms before it started.
TEST_F(PipeWireTest, AfterTenSecondsWithoutARecorderTheFirstSoundIsFresh) {
  auto device = OpenByName(MicrophoneName(0));
  ASSERT_TRUE(device);
  ASSERT_TRUE(Call(*device, kAttach, Words({1, 0})).ok);
  // Blocks of 10 ms, each filled with its own number, written at the pace
  // of the sound.
  constexpr int kBlock = kSampleRate / 100;
  std::atomic<int> written{0};
  std::atomic<bool> writing{true};
  std::thread pace([&] {
    auto next = std::chrono::steady_clock::now();
    for (int block = 1; writing.load(std::memory_order_relaxed); ++block) {
      std::vector<uint8_t> bytes(kBlock * 2);
      for (int i = 0; i < kBlock; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(block & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>((block >> 8) & 0x7f);
      }
      Call(*device, kWrite, bytes, 8);
      written.store(block, std::memory_order_release);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int atStart = written.load(std::memory_order_acquire);
  std::string wav = Path("fresh.wav");
  PipeWireStack::RunFor(2, "pw-record",
                        {"--target", "zelvo-webcam-audio", "--rate", "48000", "--channels", "1",
                         "--format", "s16", wav});
  writing = false;
  pace.join();
  std::vector<int16_t> samples = WavSamples(ReadFileBytes(wav));
  auto first = std::find_if(samples.begin(), samples.end(), [](int16_t v) { return v != 0; });
  ASSERT_NE(first, samples.end()) << "the recording holds no sound";
  // Block numbers count 10 ms each: the first block heard is at most five
  // blocks older than the newest one when the recorder was started.
  EXPECT_GE(*first, atStart - 5) << "stale sound: block " << *first << ", newest " << atStart;
  EXPECT_LE(*first, written.load() + 1);
}

}  // namespace
}  // namespace zelvo::test
