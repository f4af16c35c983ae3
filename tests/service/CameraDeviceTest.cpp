// The virtual cameras, driven through the engine's own client.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>

#include "DeviceCalls.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

using nlohmann::json;

constexpr uint32_t kVga = 640 * 480 * 3;

// A frame whose every 32-bit word is seed + its word number.
std::vector<uint8_t> Frame(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> frame(bytes);
  for (size_t i = 0; i < bytes; ++i)
    frame[i] = static_cast<uint8_t>((seed + i / 4) >> (8 * (i % 4)));
  return frame;
}

uint32_t WriteCode(int index) {
  return kWrite + 4 * static_cast<uint32_t>(index);
}

// A camera opened by name and attached.
std::unique_ptr<platform::DeviceConnection> Attached(int index) {
  auto camera = OpenByName(CameraName(index));
  if (camera && !Call(*camera, kAttach, Words({100, static_cast<uint32_t>(index)})).ok)
    return nullptr;
  return camera;
}

json CameraStatus(const DeviceService& service, int index) {
  json status = service.Status();
  return status.is_object() ? status["cameras"][index] : json();
}

TEST(Camera, ACallSequenceIsLoggedInOrderWithItsInputs) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::vector<uint8_t> frame = Frame(kVga, 7);
  {
    auto camera = OpenByName("Zelvo Webcam #3");
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(Call(*camera, kAttach, Words({100, 2})).ok);
    EXPECT_EQ(Call(*camera, kQuery, Words({100, 2}), 32).output.size(), 32u);
    EXPECT_EQ(Call(*camera, 0x222018, frame, 28).output.size(), 28u);
    EXPECT_TRUE(Call(*camera, kDetach, Words({100, 2})).ok);
  }
  ASSERT_TRUE(service.WaitForEvents([](const auto& e) { return HasClose(e, "camera", 2); }));
  std::vector<json> events = EventsOf(service.Events(), "camera", 2);
  std::vector<json> expected = {
      {{"event", "open"}, {"code", 0}, {"input", json::array()}, {"bytes", 0}, {"result", 0}},
      {{"event", "attach"}, {"code", 0x222000}, {"input", {100, 2}}, {"bytes", 8}, {"result", 0}},
      {{"event", "query"}, {"code", 0x222008}, {"input", {100, 2}}, {"bytes", 8}, {"result", 0}},
      {{"event", "write"},
       {"code", 0x222018},
       {"input", {7, 8, 9, 10, 11, 12, 13, 14}},  // the first eight words only
       {"bytes", kVga},
       {"result", 0}},
      {{"event", "detach"}, {"code", 0x222004}, {"input", {100, 2}}, {"bytes", 8}, {"result", 0}},
      {{"event", "close"}, {"code", 0}, {"input", json::array()}, {"bytes", 0}, {"result", 0}},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    for (auto& [key, value] : expected[i].items()) EXPECT_EQ(events[i][key], value) << i << key;
  }
  json status = CameraStatus(service, 2);
  EXPECT_EQ(status["attached"], false);
  EXPECT_EQ(status["writes"], 1);
  EXPECT_EQ(status["frames"], 1);
  EXPECT_EQ(status["bytes"], kVga);
}

// DriverStatus and WriteReply byte for byte, for the formats a service can be
// started with.
struct LayoutCase {
  std::string name;
  std::vector<std::string> options;
  std::vector<uint8_t> driverStatus;  // 32 bytes
  std::vector<uint8_t> writeReply;    // 28 bytes
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class CameraLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(CameraLayouts, QueryAndWriteAnswerExactlyTheseBytes) {
  const LayoutCase& c = GetParam();
  DeviceService service(c.options);
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = Attached(1);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(Call(*camera, kQuery, Words({100, 1}), 32).output, c.driverStatus);
  // Written with the code of a current driver or of an earlier one, whichever this is.
  uint32_t code = c.driverStatus[0] <= 2 ? kWrite : WriteCode(1);
  EXPECT_EQ(Call(*camera, code, Frame(100, 0), 28).output, c.writeReply);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CameraLayouts,
    testing::Values(LayoutCase{"Default",
                               {},
                               {
                                   100,  0,    0,    0,  // generation 100
                                   0x80, 0x02, 0,    0,  // width 640
                                   0xE0, 0x01, 0,    0,  // height 480
                                   1,    0,    0,    0,  // format valid
                                   0,    0,    0,    0,  // RGB24
                                   0x15, 0x16, 0x05, 0,  // interval 333,333 (30 fps)
                                   0,    0,    0,    0,  // unused
                                   0,    0,    0,    0,  // unused
                               },
                               {
                                   0x80, 0x02, 0,    0,  // width 640
                                   0xE0, 0x01, 0,    0,  // height 480
                                   1,    0,    0,    0,  // format valid
                                   0,    0,    0,    0,  // RGB24
                                   0x15, 0x16, 0x05, 0,  // interval 333,333
                                   0,    0,    0,    0,  // control value 0
                                   0,    0,    0,    0,  // control switch off
                               }},
                    LayoutCase{"BottomUpRgbOfAnEarlierDriver",
                               {"--generation", "2", "--format", "1280x-720:rgb24:25"},
                               {
                                   2,    0,    0,    0,                 // generation 2
                                   0x00, 0x05, 0,    0,                 // width 1280
                                   0x30, 0xFD, 0xFF, 0xFF,              // height -720
                                   1,    0,    0,    0,                 // format valid
                                   0,    0,    0,    0,                 // RGB24
                                   0x80, 0x1A, 0x06, 0,                 // interval 400,000 (25 fps)
                                   0,    0,    0,    0,    0, 0, 0, 0,  // unused
                               },
                               {
                                   0x00, 0x05, 0,    0,     // width 1280
                                   0x30, 0xFD, 0xFF, 0xFF,  // height -720, as configured
                                   1,    0,    0,    0,     // format valid
                                   0,    0,    0,    0,     // RGB24
                                   0x80, 0x1A, 0x06, 0,     // interval 400,000
                                   0,    0,    0,    0,    0, 0, 0, 0,  // control value and switch
                               }},
                    LayoutCase{"Yuy2At60",
                               {"--format", "1920x1080:yuy2:60"},
                               {
                                   100,  0,    0,    0,              // generation 100
                                   0x80, 0x07, 0,    0,              // width 1920
                                   0x38, 0x04, 0,    0,              // height 1080
                                   1,    0,    0,    0,              // format valid
                                   1,    0,    0,    0,              // YUY2
                                   0x0B, 0x8B, 0x02, 0,              // interval 166,667 (rounded)
                                   0,    0,    0,    0, 0, 0, 0, 0,  // unused
                               },
                               {
                                   0x80, 0x07, 0,    0,              // width 1920
                                   0x38, 0x04, 0,    0,              // height 1080
                                   1,    0,    0,    0,              // format valid
                                   1,    0,    0,    0,              // YUY2
                                   0x0B, 0x8B, 0x02, 0,              // interval 166,667
                                   0,    0,    0,    0, 0, 0, 0, 0,  // control value and switch
                               }},
                    LayoutCase{"NoFormatInTheStatus",
                               {"--no-format", "--generation", "0", "--format", "320x240:rgb24:0"},
                               {
                                   0, 0, 0, 0,              // generation 0
                                   0, 0, 0, 0, 0, 0, 0, 0,  // no width, no height
                                   0, 0, 0, 0,              // format not valid
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               },
                               {
                                   0x40, 0x01, 0, 0,  // width 320
                                   0xF0, 0,    0, 0,  // height 240
                                   1,    0,    0, 0,  // a reply always carries its format
                                   0,    0,    0, 0,  // RGB24
                                   0,    0,    0, 0,  // interval 0 (fps 0 asked for it)
                                   0,    0,    0, 0, 0, 0, 0, 0,  // control value and switch
                               }}),
    [](const testing::TestParamInfo<LayoutCase>& param) { return param.param.name; });

TEST(Camera, SetFormatReachesTheNextReplyAndQuery) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = Attached(0);
  ASSERT_NE(camera, nullptr);
  Answer first = Call(*camera, kWrite, Frame(kVga, 0), 28);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(WordAt(first.output, 0), 640u);

  CommandResult set = service.Run({"set-format", "0", "1280x720:yuy2:15"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  // The old frame size is still answered, with the new format, but not kept.
  Answer next = Call(*camera, kWrite, Frame(kVga, 0), 28);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.output, Words({1280, 720, 1, 1, 666667, 0, 0}));
  EXPECT_EQ(Call(*camera, kQuery, Words({100, 0}), 32).output,
            Words({100, 1280, 720, 1, 1, 666667, 0, 0}));
  EXPECT_TRUE(Call(*camera, kWrite, Frame(1280 * 720 * 2, 0), 28).ok);

  json status = CameraStatus(service, 0);
  EXPECT_EQ(status["format"]["text"], "1280x720:yuy2:15");
  EXPECT_EQ(status["writes"], 3);
  EXPECT_EQ(status["frames"], 2);  // the first and the last
  EXPECT_EQ(status["bytes"], 2 * kVga + 1280 * 720 * 2);
}

TEST(Camera, SetFormatByFriendlyNameChangesOnlyThatCamera) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  CommandResult set = service.Run({"set-format", "Zelvo Webcam #2", "800x-600:rgb24:30"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  auto one = Attached(1);
  auto zero = Attached(0);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(Call(*one, kQuery, Words({100, 1}), 32).output,
            Words({100, 800, static_cast<uint32_t>(-600), 1, 0, 333333, 0, 0}));
  EXPECT_EQ(WordAt(Call(*zero, kQuery, Words({100, 0}), 32).output, 1), 640u);
}

TEST(Camera, SetControlFillsWordsFiveAndSixOfEveryReply) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto one = Attached(1);
  auto zero = Attached(0);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(zero, nullptr);
  struct Step {
    std::string value, on;
    uint32_t word5, word6;
  };
  for (const Step& step : {Step{"-7", "1", static_cast<uint32_t>(-7), 1}, Step{"42", "0", 42, 0},
                           Step{"2147483647", "1", 0x7FFFFFFF, 1}}) {
    CommandResult set = service.Run({"set-control", "1", step.value, step.on});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    for (int repeat = 0; repeat < 2; ++repeat) {
      Answer reply = Call(*one, WriteCode(1), Frame(kVga, 0), 28);
      ASSERT_EQ(reply.output.size(), 28u);
      EXPECT_EQ(WordAt(reply.output, 5), step.word5) << step.value;
      EXPECT_EQ(WordAt(reply.output, 6), step.word6) << step.value;
    }
    json status = CameraStatus(service, 1);
    EXPECT_EQ(status["controlValue"], static_cast<int32_t>(step.word5));
    EXPECT_EQ(status["controlSwitch"], step.word6);
  }
  // Camera 0 keeps its own, untouched values.
  Answer other = Call(*zero, kWrite, Frame(kVga, 0), 28);
  EXPECT_EQ(WordAt(other.output, 5), 0u);
  EXPECT_EQ(WordAt(other.output, 6), 0u);
}

// A number that does not fit its field is refused, not converted: a fraction
// far beyond the range (undefined to convert; the sanitized service would
// abort) or an integer beyond it (which would wrap) changes nothing.
TEST(Camera, ControlRequestsWithNumbersOutOfRangeAreRefused) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string runtime = service.Environment().RuntimeDir();
  ControlAnswer set =
      ControlRequest(runtime, {{"cmd", "set-control"}, {"camera", 1}, {"value", 5}, {"switch", 1}});
  ASSERT_EQ(set.message["ok"], true) << set.message;
  const json refused[] = {
      {{"cmd", "set-control"}, {"camera", 1}, {"value", 1e20}, {"switch", 0}},
      {{"cmd", "set-control"}, {"camera", 1}, {"value", 4294967296ll}, {"switch", 0}},
      {{"cmd", "set-control"}, {"camera", 1}, {"value", 6}, {"switch", 2.2e86}},
      {{"cmd", "set-control"}, {"camera", 1.5}, {"value", 6}, {"switch", 0}},
      {{"cmd", "set-format"}, {"camera", -1e300}, {"format", "640x480:rgb24:30"}},
      {{"cmd", "frame"}, {"camera", 0}, {"waitFrames", -1}, {"timeoutMs", 0}},
      {{"cmd", "frame"}, {"camera", 0}, {"waitFrames", 0}, {"timeoutMs", 1e19}},
      {{"cmd", "sound"}, {"microphone", 0}, {"from", -5}},
  };
  for (const json& request : refused) {
    ControlAnswer answer = ControlRequest(runtime, request);
    ASSERT_TRUE(answer.message.is_object()) << request;  // the service still answers
    EXPECT_EQ(answer.message["ok"], false) << request;
    EXPECT_EQ(answer.message["error"].get<std::string>().rfind("bad request: ", 0), 0u)
        << answer.message;
  }
  json status = CameraStatus(service, 1);
  EXPECT_EQ(status["controlValue"], 5);
  EXPECT_EQ(status["controlSwitch"], 1);
}

// --reply-bytes and the client's capacity both cut the reply short.
struct ReplyCase {
  std::string replyBytes;
  uint32_t capacity;
  size_t returned;
};
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << "--reply-bytes " << c.replyBytes << ", capacity " << c.capacity;
}

class ShortReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(ShortReplies, AnswerOnlyTheFirstBytesOfTheReply) {
  DeviceService service({"--reply-bytes", GetParam().replyBytes});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  ASSERT_EQ(service.Run({"set-control", "0", "5", "1"}).exitCode, 0);
  auto camera = Attached(0);
  ASSERT_NE(camera, nullptr);
  Answer reply = Call(*camera, kWrite, Frame(kVga, 0), GetParam().capacity);
  ASSERT_TRUE(reply.ok);
  std::vector<uint8_t> full = Words({640, 480, 1, 0, 333333, 5, 1});
  EXPECT_EQ(reply.output, std::vector<uint8_t>(full.begin(), full.begin() + GetParam().returned));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortReplies,
                         testing::Values(ReplyCase{"28", 28, 28}, ReplyCase{"20", 28, 20},
                                         ReplyCase{"27", 28, 27}, ReplyCase{"0", 28, 0},
                                         ReplyCase{"28", 8, 8}, ReplyCase{"20", 12, 12}));

// Which write codes a camera takes: its own for a current driver, 0x222010
// for every camera of an earlier one.
struct CodeCase {
  std::string generation;
  int index;
  uint32_t code;
  bool accepted;
};
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << "generation " << c.generation << ", camera " << c.index << ", code 0x" << std::hex
      << c.code;
}

class WriteCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(WriteCodes, AreAcceptedOrRefusedAsUnknown) {
  const CodeCase& c = GetParam();
  DeviceService service({"--generation", c.generation});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = Attached(c.index);
  ASSERT_NE(camera, nullptr);
  Answer reply = Call(*camera, c.code, Frame(kVga, 0), 28);
  EXPECT_EQ(reply.ok, c.accepted);
  EXPECT_EQ(reply.output.size(), c.accepted ? 28u : 0u);
  std::vector<json> events = EventsOf(service.Events(), "camera", c.index);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], c.accepted ? "write" : "unknown");
  EXPECT_EQ(events.back()["result"], c.accepted ? 0 : 1);
  EXPECT_EQ(CameraStatus(service, c.index)["writes"], c.accepted ? 1 : 0);
  // A refused call leaves the connection usable.
  EXPECT_TRUE(Call(*camera, kQuery, Words({100, static_cast<uint32_t>(c.index)}), 32).ok);
}

INSTANTIATE_TEST_SUITE_P(
    Generations, WriteCodes,
    testing::Values(CodeCase{"100", 0, 0x222010, true}, CodeCase{"100", 2, 0x222018, true},
                    CodeCase{"100", 3, 0x22201C, true}, CodeCase{"100", 2, 0x222010, false},
                    CodeCase{"100", 3, 0x222018, false}, CodeCase{"1", 2, 0x222010, true},
                    CodeCase{"1", 3, 0x222010, true}, CodeCase{"1", 2, 0x222018, false},
                    CodeCase{"0", 3, 0x22201C, false}));

// Frames of the wanted size are kept; others are answered and counted only.
struct SizeCase {
  std::string format;
  size_t bytes;
  bool kept;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.format << ", " << c.bytes << " bytes";
}

class FrameSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(FrameSizes, OnlyFramesOfTheWantedSizeAreKept) {
  DeviceService service({"--format", GetParam().format});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = Attached(0);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(Call(*camera, kWrite, Frame(GetParam().bytes, 3), 28).output.size(), 28u);
  json status = CameraStatus(service, 0);
  EXPECT_EQ(status["writes"], 1);
  EXPECT_EQ(status["bytes"], GetParam().bytes);
  EXPECT_EQ(status["frames"], GetParam().kept ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameSizes,
                         testing::Values(SizeCase{"640x480:rgb24:30", kVga, true},
                                         SizeCase{"640x-480:rgb24:30", kVga, true},
                                         SizeCase{"640x480:yuy2:30", 640 * 480 * 2, true},
                                         SizeCase{"640x480:yuy2:30", kVga, false},
                                         SizeCase{"640x480:rgb24:30", kVga - 1, false},
                                         SizeCase{"640x480:rgb24:30", 0, false},
                                         SizeCase{"3840x2160:rgb24:30", 3840 * 2160 * 3, true}));

// Inputs that do not carry {100, index} are refused with ERROR_INVALID_PARAMETER.
TEST(Camera, CallsWithTheWrongInputOrCodeFailAndTheConnectionGoesOn) {
  DeviceService service({"--generation", "100"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = OpenByName("Zelvo Webcam");
  ASSERT_NE(camera, nullptr);
  struct Bad {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t result;
  };
  for (const Bad& bad :
       {Bad{kAttach, Words({1, 0}), 87}, Bad{kAttach, Words({100, 1}), 87},
        Bad{kAttach, Words({100}), 87}, Bad{kQuery, Words({100, 3}), 87}, Bad{kDetach, {}, 87},
        Bad{0x222020, Words({100, 0}), 1}, Bad{0x0, {}, 1}}) {
    EXPECT_FALSE(Call(*camera, bad.code, bad.input, 32).ok) << bad.code;
    EXPECT_EQ(service.Events().back()["result"], bad.result) << bad.code;
    EXPECT_TRUE(Call(*camera, kQuery, Words({100, 0}), 32).ok) << bad.code;
  }
  EXPECT_EQ(CameraStatus(service, 0)["attached"], false);
}

TEST(Camera, RefusedQueryFailsWhileAttachAndWriteStillWork) {
  DeviceService service({"--refuse-query", "camera"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = Attached(0);
  ASSERT_NE(camera, nullptr);
  EXPECT_FALSE(Call(*camera, kQuery, Words({100, 0}), 32).ok);
  EXPECT_EQ(service.Events().back()["event"], "query");
  EXPECT_EQ(service.Events().back()["result"], 1);
  EXPECT_EQ(Call(*camera, kWrite, Frame(kVga, 0), 28).output.size(), 28u);
  // The microphones answer as usual.
  auto microphone = OpenByName("Zelvo Webcam Audio");
  ASSERT_NE(microphone, nullptr);
  EXPECT_EQ(Call(*microphone, kQuery, Words({0}), 4).output, Words({1}));
}

TEST(Camera, AttachIsKeptPerConnectionAndClosingDetaches) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto a = Attached(0);
  auto b = Attached(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CameraStatus(service, 0)["attached"], true);
  EXPECT_TRUE(Call(*a, kDetach, Words({100, 0})).ok);
  EXPECT_EQ(CameraStatus(service, 0)["attached"], true);  // b still is
  b.reset();                                              // closed without a detach
  ASSERT_TRUE(service.WaitForEvents([](const std::vector<json>& events) {
    int closes = 0;
    for (const json& e : EventsOf(events, "camera", 0)) closes += e["event"] == "close";
    return closes == 1;
  }));
  EXPECT_EQ(CameraStatus(service, 0)["attached"], false);
}

TEST(Camera, AnInputOver32MiBClosesTheConnection) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = Attached(0);
  ASSERT_NE(camera, nullptr);
  std::vector<uint8_t> huge((32u << 20) + 1);
  EXPECT_FALSE(Call(*camera, kWrite, huge, 28).ok);
  EXPECT_FALSE(Call(*camera, kQuery, Words({100, 0}), 32).ok);  // broken for good
  ASSERT_TRUE(service.WaitForEvents([](const auto& e) { return HasClose(e, "camera", 0); }));
  EXPECT_EQ(CameraStatus(service, 0)["writes"], 0);
  // Other connections are not affected.
  auto again = Attached(0);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Call(*again, kQuery, Words({100, 0}), 32).ok);
}

// The last frame is kept for readers, who may also wait for the next one.
TEST(Camera, TheLastFrameKeptCanBeTakenOrWaitedFor) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string runtime = service.Environment().RuntimeDir();
  auto camera = Attached(0);
  ASSERT_NE(camera, nullptr);

  ControlAnswer none = ControlRequest(
      runtime, {{"cmd", "frame"}, {"camera", 0}, {"waitFrames", 0}, {"timeoutMs", 0}});
  EXPECT_EQ(none.message["ok"], false);

  std::vector<uint8_t> first = Frame(kVga, 1000);
  ASSERT_TRUE(Call(*camera, kWrite, first, 28).ok);
  ASSERT_TRUE(Call(*camera, kWrite, Frame(kVga - 4, 0), 28).ok);  // not kept
  ControlAnswer last = ControlRequest(
      runtime, {{"cmd", "frame"}, {"camera", 0}, {"waitFrames", 0}, {"timeoutMs", 0}});
  ASSERT_EQ(last.message["ok"], true) << last.message;
  EXPECT_EQ(last.message["sequence"], 1);
  EXPECT_EQ(last.message["format"], "640x480:rgb24:30");
  EXPECT_TRUE(last.payload == first);

  // A reader waiting for a new frame gets one written after it asked: frame
  // k (seed k) is sequence k + 1.
  auto waiting = std::async(std::launch::async, [&] {
    return ControlRequest(
        runtime, {{"cmd", "frame"}, {"camera", 0}, {"waitFrames", 1}, {"timeoutMs", 60000}});
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint32_t seed = 1;
  while (waiting.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(Call(*camera, kWrite, Frame(kVga, seed++), 28).ok);
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ControlAnswer next = waiting.get();
  ASSERT_EQ(next.message["ok"], true) << next.message;
  uint32_t sequence = next.message["sequence"];
  ASSERT_GE(sequence, 2u);
  EXPECT_TRUE(next.payload == Frame(kVga, sequence - 1));
}

}  // namespace
}  // namespace zelvo::test
