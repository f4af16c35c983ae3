// Which PipeWire nodes the device service publishes, seen through pw-dump
// on a private stack: only those of devices an engine is attached to (a
// real host, zelvo-host, started and killed by the test), kept a while for
// a host that comes back; what a camera shows once its engine is gone; and
// the formats a camera node offers with a phone linked and without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrameConverter.h"
#include "NotRunningScreen.h"
#include "VideoFormat.h"
#include "engine/Engine.h"
#include "integration/EngineTestSupport.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"
#include "support/PipeWireStack.h"

namespace zelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using NodeSet = std::set<std::string>;

constexpr int kPatienceMs = 60000;
// A node stays this long after its engine went, here: short enough for a
// quick test, long enough for a host to start again.
constexpr int kLingerMs = 2500;

// zelvo-host with `engines` engines, no commands, until it is stopped or
// killed; it ends with the test process whatever happens.
class HostProcess {
 public:
  explicit HostProcess(int engines) {
    std::string program = ZELVO_BUILD_DIR "/bin/zelvo-host";
    std::string count = std::to_string(engines);
    std::vector<std::string> args{program, "--engines", count, "--no-stdin"};
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~HostProcess() { End(SIGKILL); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Sends `signal` and waits for the host to end.
  void End(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The names of the service's nodes in a pw-dump.
NodeSet ZelvoNodes(const nlohmann::json& dump) {
  NodeSet names;
  for (const auto& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = object["info"]["props"];
    if (!props.is_object()) continue;
    std::string name = props.value("node.name", "");
    if (name.starts_with("zelvo-")) names.insert(name);
  }
  return names;
}

std::string Show(const NodeSet& nodes) {
  std::string text;
  for (const std::string& n : nodes) text += (text.empty() ? "" : " ") + n;
  return "{" + text + "}";
}

// The sizes and rates of a camera node's EnumFormat params of one pixel
// format, as "WxH@R,R".
std::vector<std::string> OfferedFormats(const nlohmann::json& node, const std::string& pixel) {
  std::vector<std::string> offered;
  if (node.is_null()) return offered;
  for (const auto& f : node["info"]["params"]["EnumFormat"]) {
    if (f.value("format", "") != pixel || !f["size"].contains("width")) continue;
    std::string rates;
    const auto& rate = f["framerate"];
    auto one = [](const nlohmann::json& r) {
      return std::to_string(r.value("num", 0)) +
             (r.value("denom", 1) == 1 ? "" : "/" + std::to_string(r.value("denom", 1)));
    };
    if (rate.contains("num")) {
      rates = one(rate);
    } else if (rate.contains("default")) {
      // pw-dump writes a choice as its default, then "alt1", "alt2", ...
      for (int i = 1; rate.contains("alt" + std::to_string(i)); ++i) {
        rates += (rates.empty() ? "" : ",") + one(rate["alt" + std::to_string(i)]);
      }
    } else {
      rates = rate.dump();
    }
    offered.push_back(std::to_string(f["size"]["width"].get<int>()) + "x" +
                      std::to_string(f["size"]["height"].get<int>()) + "@" + rates);
  }
  return offered;
}

// The service keeps a node whose engine went for `LingerMs`.
template <int LingerMs>
class DeviceNodesWith : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Ready()) << service.Failure();
    stack = std::make_unique<PipeWireStack>(service.Environment().RuntimeDir());
    ASSERT_TRUE(stack->Ready()) << stack->Failure();
    // The service has found the daemon once it says so.
    ASSERT_TRUE(WaitUntil([&] {
      return service.ErrorOutput().find("output pipewire: connected") != std::string::npos;
    })) << service.ErrorOutput();
  }
  void TearDown() override {
    host.reset();
    stack.reset();
  }

  bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kPatienceMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits until the service's nodes are `nodes`; true when they became so.
  bool WaitForNodes(const NodeSet& nodes, NodeSet* seen) const {
    return WaitUntil([&] {
      *seen = ZelvoNodes(stack->Dump());
      return *seen == nodes;
    });
  }
  bool CameraAttached(int index = 0) const {
    nlohmann::json status = service.Status();
    return status.is_object() && status["cameras"][index].value("attached", false);
  }
  uint32_t NodeId(const std::string& name) const {
    nlohmann::json node = stack->Node(name);
    return node.is_null() ? 0 : node.value("id", 0u);
  }

  DeviceService service{{"--output", "pipewire", "--node-linger", std::to_string(LingerMs)}};
  std::unique_ptr<PipeWireStack> stack;
  std::unique_ptr<HostProcess> host;
};

using DeviceNodes = DeviceNodesWith<kLingerMs>;
// As a user's service runs: ten seconds, longer than a reader below reads.
using DeviceNodesAsInstalled = DeviceNodesWith<10000>;

struct EnginesCase {
  const char* name;
  int engines;
  NodeSet nodes;
};

class NodesOfEngines : public DeviceNodes, public ::testing::WithParamInterface<EnginesCase> {};

// Cameras nothing feeds are not offered: before a host runs there are no
// nodes, and a host's engines bring one camera and one microphone each.
TEST_P(NodesOfEngines, EachEngineBringsOneCameraAndOneMicrophoneNode) {
  const EnginesCase& c = GetParam();
  NodeSet before = ZelvoNodes(stack->Dump());
  EXPECT_EQ(before, NodeSet{}) << "with no engine: " << Show(before);
  host = std::make_unique<HostProcess>(c.engines);
  NodeSet seen;
  EXPECT_TRUE(WaitForNodes(c.nodes, &seen)) << "with " << c.engines << " engines: " << Show(seen);
  RecordProperty("nodes", Show(seen));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, NodesOfEngines,
    ::testing::Values(EnginesCase{"One", 1, {"zelvo-webcam", "zelvo-webcam-audio"}},
                      EnginesCase{"Two",
                                  2,
                                  {"zelvo-webcam", "zelvo-webcam-audio", "zelvo-webcam-2",
                                   "zelvo-webcam-audio-2"}}),
    [](const auto& test) { return std::string(test.param.name); });

// A host that crashes and is started again keeps the call's camera: the same
// nodes stay, longer than the linger; once no host comes back they go.
TEST_F(DeviceNodes, ANodeOutlivesAQuickHostRestartAndGoesWhenNoEngineComesBack) {
  const NodeSet kOne{"zelvo-webcam", "zelvo-webcam-audio"};
  host = std::make_unique<HostProcess>(1);
  NodeSet seen;
  ASSERT_TRUE(WaitForNodes(kOne, &seen)) << Show(seen);
  uint32_t camera = NodeId("zelvo-webcam"), microphone = NodeId("zelvo-webcam-audio");

  host->End(SIGKILL);
  host = std::make_unique<HostProcess>(1);
  ASSERT_TRUE(WaitUntil([&] { return CameraAttached(); }));
  // Longer than the linger: a node that went meanwhile would be gone, or new.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLingerMs + 1500));
  EXPECT_EQ(ZelvoNodes(stack->Dump()), kOne);
  EXPECT_EQ(NodeId("zelvo-webcam"), camera) << "the camera node was published anew";
  EXPECT_EQ(NodeId("zelvo-webcam-audio"), microphone);

  // Stopped for good: the nodes go.
  host->End(SIGTERM);
  EXPECT_TRUE(WaitForNodes({}, &seen)) << "left: " << Show(seen);
}

// The not-running picture as the camera shows it in the reader's format.
std::vector<uint8_t> NotRunningPicture(int width, int height) {
  devices::VideoFormat format;
  format.width = width;
  format.height = height;
  format.pixel = devices::kPixelYuy2;
  auto picture = devices::NotRunningScreen::Draw(format);
  return picture ? *picture : std::vector<uint8_t>{};
}

struct HostEnd {
  const char* name;
  int signal;  // SIGKILL: a crash; SIGTERM: the host stops (its engine detaches)
};

class HostEnds : public DeviceNodesAsInstalled, public ::testing::WithParamInterface<HostEnd> {};

// When the host dies or stops mid-stream, a reader keeps getting frames at
// its rate, and they show that the webcam is not running, not the last picture.
TEST_P(HostEnds, AReaderWhoseHostEndsGetsTheNotRunningPictureAndKeepsItsFrames) {
  host = std::make_unique<HostProcess>(1);
  NodeSet seen;
  ASSERT_TRUE(WaitForNodes({"zelvo-webcam", "zelvo-webcam-audio"}, &seen)) << Show(seen);
  std::string file = service.Environment().Root() + "/reader.yuy2";
  // Five seconds of frames at 30 a second; the host is killed after about one.
  CommandResult reading;
  std::thread reader([&] {
    reading =
        PipeWireStack::RunFor(90, "gst-launch-1.0",
                              {"-q", "pipewiresrc", "target-object=zelvo-webcam", "num-buffers=150",
                               "!", "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1",
                               "!", "filesink", "location=" + file});
  });
  auto pictures = [&] {
    nlohmann::json status = service.Status();
    return status.is_object() ? status["cameras"][0]["output"].value("pictures", 0) : 0;
  };
  bool streaming = WaitUntil([&] { return pictures() >= 30; });
  auto killed = Clock::now();
  host->End(GetParam().signal);
  bool standIn = WaitUntil([&] { return service.Status()["cameras"][0].value("standIn", false); });
  auto shown = Clock::now();
  double toStandInMs = std::chrono::duration<double, std::milli>(shown - killed).count();
  int64_t firstStandIns = service.Status()["cameras"][0].value("standInFrames", 0);
  reader.join();
  // The rate the picture was kept at while the reader read, for the record.
  double standInFps = static_cast<double>(service.Status()["cameras"][0].value("standInFrames", 0) -
                                          firstStandIns) /
                      std::chrono::duration<double>(Clock::now() - shown).count();
  RecordProperty("not_running_fps", std::to_string(standInFps));
  ASSERT_TRUE(streaming) << service.Status().dump();
  ASSERT_TRUE(standIn) << service.Status().dump();
  RecordProperty("kill_to_not_running_ms", std::to_string(toStandInMs));
  // Every frame asked for came: the camera did not freeze when its host died.
  ASSERT_EQ(reading.exitCode, 0) << reading.err << reading.out;

  std::string bytes = ReadFileBytes(file);
  const size_t frame = 640 * 480 * 2;
  ASSERT_EQ(bytes.size(), 150 * frame);
  std::vector<uint8_t> last(bytes.end() - static_cast<long>(frame), bytes.end());
  EXPECT_TRUE(last == NotRunningPicture(640, 480)) << "the last frame is not the picture";
  // It is dark, with light text across its middle and nowhere else.
  auto converter =
      devices::FrameConverter::For({640, 480, devices::kPixelYuy2, 30.0}, last.data(), last.size());
  ASSERT_TRUE(converter.has_value());
  std::vector<uint8_t> row(640 * 3);
  uint64_t sum = 0, lightInMiddle = 0, lightElsewhere = 0;
  for (uint32_t y = 0; y < 480; ++y) {
    converter->Row(y, row.data());
    for (uint8_t v : row) sum += v;
    for (size_t x = 0; x < row.size(); x += 3) {
      bool light = row[x] > 128 && row[x + 1] > 128 && row[x + 2] > 128;
      if (light) ++(y > 180 && y < 300 ? lightInMiddle : lightElsewhere);
    }
  }
  EXPECT_LT(sum / (640 * 480 * 3), 48u) << "not dark";
  EXPECT_GT(lightInMiddle, 200u) << "no text";
  EXPECT_EQ(lightElsewhere, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, HostEnds,
                         ::testing::Values(HostEnd{"Killed", SIGKILL}, HostEnd{"Stopped", SIGTERM}),
                         [](const auto& test) { return std::string(test.param.name); });

// What a camera node offers: the default set with no phone, the phone's
// modes and the smaller sizes they scale down to while it is linked, and
// the default again once it is gone; a reader already reading keeps its
// format throughout, even one the phone does not offer.
TEST_F(DeviceNodes, TheOfferedModesFollowThePhoneAndNeverDropAReader) {
  const std::vector<std::string> kDefault{"640x360@30",  "640x480@30",  "960x540@30",
                                          "1280x720@30", "1280x960@30", "1920x1080@30"};
  const std::vector<std::string> kPhone{"640x360@30", "640x480@30", "960x540@30", "1280x720@30"};
  auto engine = std::make_unique<engine::Engine>(0, nullptr);
  ASSERT_TRUE(engine->Open());
  ASSERT_TRUE(stack->WaitForNode("zelvo-webcam"));
  std::vector<std::string> offered;
  auto offers = [&](const std::vector<std::string>& want) {
    return WaitUntil([&] {
      offered = OfferedFormats(stack->Node("zelvo-webcam"), "YUY2");
      return offered == want && OfferedFormats(stack->Node("zelvo-webcam"), "I420") == want;
    });
  };
  EXPECT_TRUE(offers(kDefault)) << "no phone: " << ::testing::PrintToString(offered);
  RecordProperty("without_phone", ::testing::PrintToString(offered));

  // A reader of a size the phone will not have, reading all along.
  CommandResult reading;
  std::thread reader([&] {
    reading = PipeWireStack::RunFor(
        90, "gst-launch-1.0",
        {"-q", "pipewiresrc", "target-object=zelvo-webcam", "num-buffers=240", "!",
         "video/x-raw,format=YUY2,width=1280,height=960", "!", "fakesink"});
  });
  ASSERT_TRUE(WaitUntil([&] {
    return service.Status()["cameras"][0]["format"].value("text", "") == "1280x960:yuy2:30";
  }));
  auto phone = std::make_unique<PhoneProcess>(
      std::vector<std::string>{"--id", "3e000000000000000000000000000007", "--name", "Modes",
                               "--modes", "640x480@30,1280x720@30", "--no-audio"});
  ASSERT_TRUE(phone->Ready());
  AnnounceOnLoopback(*engine, MakePhoneId(0x3e, 0x07), phone->LinkPort());
  // The reader's 1280 x 960 stays offered while it reads.
  std::vector<std::string> withReader = kPhone;
  withReader.push_back("1280x960@30");
  EXPECT_TRUE(offers(withReader)) << "phone and reader: " << ::testing::PrintToString(offered);
  reader.join();
  EXPECT_EQ(reading.exitCode, 0) << "the reader was dropped: " << reading.err << reading.out;
  EXPECT_TRUE(offers(kPhone)) << "phone linked: " << ::testing::PrintToString(offered);
  RecordProperty("with_phone", ::testing::PrintToString(offered));

  phone.reset();
  EXPECT_TRUE(offers(kDefault)) << "phone gone: " << ::testing::PrintToString(offered);
  engine->Stop();
}

}  // namespace
}  // namespace zelvo::test
