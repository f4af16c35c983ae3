// zelvo-devices as a command: usage errors, a service that is not running,
// and the status it prints.
#include <gtest/gtest.h>

#include <csignal>

#include "DeviceCalls.h"
#include "support/DeviceService.h"
#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

using nlohmann::json;

// The parameter is the argument list handed to the program; the empty list stands for the bare
// command.
class UsageErrors : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageErrors, ExitWithTwoAndOneLineOnStderr) {
  DeviceService service;  // running, so none of these is "not running"
  ASSERT_TRUE(service.Ready()) << service.Failure();
  CommandResult result = service.Run(GetParam());
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_TRUE(result.out.empty()) << result.out;
  // Has to stop the test before the next check: for an empty text find gives npos, and size() - 1
  // wraps round to the same value, so silence would pass as one line.
  ASSERT_FALSE(result.err.empty());
  // The first newline must also be the last character. "bad\n" has size 4 and its newline at 3,
  // which passes; a second line would put the first newline earlier.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// Several rows sit just past a limit or a spelling. Camera 4 follows the last index, 3; "zelvo
// webcam" differs from a served name only in its capitals, as "PipeWire" does from the accepted
// "pipewire"; 4294967296 is 2^32, one more than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageErrors,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"bogus"},
                    std::vector<std::string>{"status", "--xml"},
                    std::vector<std::string>{"set-format", "0"},
                    std::vector<std::string>{"set-format", "4", "640x480:rgb24:30"},
                    std::vector<std::string>{"set-format", "zelvo webcam", "640x480:rgb24:30"},
                    std::vector<std::string>{"set-format", "0", "640x480:nv12:30"},
                    std::vector<std::string>{"set-format", "0", "640x-480:yuy2:30"},
                    std::vector<std::string>{"set-format", "0", "0x480:rgb24:30"},
                    std::vector<std::string>{"set-format", "0", "640x480:rgb24"},
                    std::vector<std::string>{"set-format", "0", "640x480:rgb24:fast"},
                    std::vector<std::string>{"set-control", "0", "1"},
                    std::vector<std::string>{"set-control", "0", "1.5", "1"},
                    std::vector<std::string>{"set-control", "0", "4294967296", "0"},
                    std::vector<std::string>{"set-control", "0", "1", "2"},
                    std::vector<std::string>{"serve", "--generation"},
                    std::vector<std::string>{"serve", "--generation", "-1"},
                    std::vector<std::string>{"serve", "--bogus"},
                    std::vector<std::string>{"serve", "--without", "speakers"},
                    std::vector<std::string>{"serve", "--refuse-query", "cameras"},
                    std::vector<std::string>{"serve", "--format", "640x480"},
                    std::vector<std::string>{"serve", "--reply-bytes", "29"},
                    std::vector<std::string>{"serve", "--output"},
                    std::vector<std::string>{"serve", "--output", "v4l2"},
                    std::vector<std::string>{"serve", "--output", "PipeWire"},
                    std::vector<std::string>{"serve", "--node-linger", "2.5"},
                    std::vector<std::string>{"serve", "--node-linger", "-1"},
                    std::vector<std::string>{"serve", "--node-linger", "86400001"}));

// The tests' runtime folder holds no PipeWire daemon. Asked for no output,
// the service says nothing and serves its devices; by default it says once
// that it waits for PipeWire and serves meanwhile.
TEST(CommandLine, WithoutAPipeWireDaemonTheServiceServesItsDevices) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--output", "none"}}) {
    // Built afresh in each pass, so the error text read at the end belongs to this set of options
    // alone.
    DeviceService service(options);
    ASSERT_TRUE(service.Ready()) << service.Failure();
    json status = service.Status();
    ASSERT_TRUE(status.is_object());
    if (options.empty()) {
      EXPECT_EQ(status.value("output", ""), "pipewire,v4l2loopback");
      // The fallback is true, so a status that lacks the field fails here rather than passing as
      // not connected.
      EXPECT_FALSE(status["cameras"][0]["output"].value("connected", true));
    } else {
      EXPECT_EQ(status.value("output", ""), "none");
      EXPECT_FALSE(status["cameras"][0].contains("output"));
    }
    // The devices serve as ever: a frame written is kept.
    auto camera = OpenByName(CameraName(0));
    ASSERT_TRUE(camera);
    ASSERT_TRUE(Call(*camera, kAttach, Words({100, 0})).ok);
    // 640 * 480 * 3 is 921600 bytes, one picture at three bytes a pixel. The status must then
    // count exactly one frame, and its fallback of 0 makes a missing count fail.
    ASSERT_TRUE(Call(*camera, kWrite, std::vector<uint8_t>(640 * 480 * 3, 7), 28).ok);
    EXPECT_EQ(service.Status()["cameras"][0].value("frames", 0), 1);
    // Stopped before its error text is read, so that anything said on the way down is checked too.
    EXPECT_EQ(service.Stop(), 0);
    std::string err = service.ErrorOutput();
    if (options.empty()) {
      // Position 0 makes the notice the first thing said, while later lines remain allowed.
      EXPECT_EQ(err.find("zelvo-devices: PipeWire is not running for this user; its nodes are "
                         "published when it starts\n"),
                0u)
          << err;
      // This is the system's own wording for EHOSTDOWN; the notice replaces it, and the raw error
      // must not appear beside it.
      EXPECT_EQ(err.find("Host is down"), std::string::npos) << err;
    } else {
      EXPECT_TRUE(err.empty()) << err;  // asked for none: nothing to say
    }
  }
}

// Asked for PipeWire with no daemon: the service waits for one and says
// so once, and serves meanwhile.
TEST(CommandLine, AskedForPipeWireWithoutADaemonTheServiceWaitsForOne) {
  DeviceService service({"--output", "pipewire"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  json status = service.Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.value("output", ""), "pipewire");
  EXPECT_FALSE(status["cameras"][0]["output"].value("connected", true));
  EXPECT_EQ(service.Stop(), 0);
  std::string err = service.ErrorOutput();
  EXPECT_NE(err.find("PipeWire is not running for this user"), std::string::npos) << err;
  // Stricter than the default run above: the notice must be the whole output, with its single
  // newline at the end. The search before this covers an empty text, which this comparison alone
  // would let through.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "said more than once: " << err;
}

// These arguments are all well formed, so the exit code 1 comes from the absent service and stays
// distinct from the 2 of a usage error. With no DeviceService to run them, the program is started
// directly.
TEST(CommandLine, CommandsWithoutAServiceExitWithOne) {
  TestEnvironment environment;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"},
        std::vector<std::string>{"set-format", "0", "640x480:rgb24:30"},
        std::vector<std::string>{"set-control", "Zelvo Webcam #4", "1", "1"}}) {
    CommandResult result = RunProgram(DeviceService::Program(), args);
    EXPECT_EQ(result.exitCode, 1) << args[0];
    EXPECT_NE(result.err.find("not running"), std::string::npos) << result.err;
  }
}

TEST(CommandLine, StatusReportsEveryDevice) {
  DeviceService service({"--format", "1280x720:yuy2:25"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = OpenByName("Zelvo Webcam #2");
  ASSERT_NE(camera, nullptr);
  // Index 1 is the camera named #2, since the names count from one and the first carries no
  // number. Attaching just this one lets the checks below tell the cameras apart.
  ASSERT_TRUE(Call(*camera, kAttach, Words({100, 1})).ok);

  CommandResult text = service.Run({"status"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("camera 1 \"Zelvo Webcam #2\": attached, format 1280x720:yuy2:25"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("camera 0 \"Zelvo Webcam\": not attached"), std::string::npos);
  EXPECT_NE(text.out.find("microphone 3 \"Zelvo Webcam Audio #4\": not attached"),
            std::string::npos);

  json status = service.Status();
  ASSERT_TRUE(status.is_object()) << service.Run({"status", "--json"}).out;
  ASSERT_EQ(status["cameras"].size(), 4u);
  ASSERT_EQ(status["microphones"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const json& c = status["cameras"][i];
    EXPECT_EQ(c["index"], i);
    EXPECT_EQ(c["name"], CameraName(i));
    EXPECT_EQ(c["attached"], i == 1);
    EXPECT_EQ(c["format"]["width"], 1280);
    EXPECT_EQ(c["format"]["height"], 720);
    EXPECT_EQ(c["format"]["pixel"], "yuy2");
    // The interval is the time of one frame in units of 100 ns: 10000000 / 25 = 400000, or 40 ms.
    EXPECT_EQ(c["format"]["interval"], 400000);
    EXPECT_EQ(status["microphones"][i]["name"], MicrophoneName(i));
    EXPECT_EQ(status["microphones"][i]["held"], 0);
  }
}

// The command is valid in form, so it gets past the usage checks and fails with 1, not 2, because
// camera 0 is absent. Leaving out the cameras must not touch the four microphones.
TEST(CommandLine, CommandsOnADeviceThatIsNotServedFail) {
  DeviceService service({"--without", "cameras"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  CommandResult result = service.Run({"set-control", "0", "1", "1"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("not served"), std::string::npos) << result.err;
  json status = service.Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status["cameras"].empty());
  EXPECT_EQ(status["microphones"].size(), 4u);
}

// The parameter is the signal that Stop sends to the service.
class StopSignals : public testing::TestWithParam<int> {};

// The camera connection is a local that outlives the Stop call, so the service has to end with 0
// while a client still holds a device open.
TEST_P(StopSignals, EndTheServiceCleanly) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = OpenByName("Zelvo Webcam");  // a connection still open at the end
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(service.Stop(GetParam()), 0);
  // Asked of the platform, as the service is no longer there to report: an ended service must
  // leave no capture device listed.
  EXPECT_TRUE(platform::SystemCaptureDevices().List().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals, testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace zelvo::test
