// The virtual microphones, driven through the engine's own client.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "DeviceCalls.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

using nlohmann::json;

// `bytes` of 16-bit samples, each byte its own position mod 251.
std::vector<uint8_t> Sound(size_t bytes, size_t offset = 0) {
  // The offset lets blocks sent one after another continue a single pattern: Sound(3840, 3840)
  // begins with 75, since 3840 is 15 * 251 + 75. A lost or swapped block then breaks the sequence,
  // unless the shift is a multiple of 251 bytes.
  std::vector<uint8_t> sound(bytes);
  for (size_t i = 0; i < bytes; ++i) sound[i] = static_cast<uint8_t>((offset + i) % 251);
  return sound;
}

// Null stands for both a microphone that did not open and one that refused the attach, so a caller
// needs a single check. A refused connection is dropped on return.
std::unique_ptr<platform::DeviceConnection> Attached(int index) {
  auto microphone = OpenByName(MicrophoneName(index));
  if (microphone && !Call(*microphone, kAttach, Words({1, static_cast<uint32_t>(index)})).ok) {
    return nullptr;
  }
  return microphone;
}

// A status that is not an object becomes null json: comparing a field of it with an expected value
// fails the test, while converting one to a number throws.
json MicrophoneStatus(const DeviceService& service, int index) {
  json status = service.Status();
  return status.is_object() ? status["microphones"][index] : json();
}

TEST(Microphone, ACallSequenceIsLoggedInOrderWithItsInputs) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  {
    // "#4" is index 3, as names count from one and the first has no number. The inner scope
    // destroys the connection at its end, which is what produces the "close" event awaited below.
    auto microphone = OpenByName("Zelvo Webcam Audio #4");
    ASSERT_NE(microphone, nullptr);
    EXPECT_TRUE(Call(*microphone, kAttach, Words({1, 3})).ok);
    EXPECT_EQ(Call(*microphone, kQuery, Words({0}), 4).output, Words({1}));
    EXPECT_EQ(Call(*microphone, kWrite, Words({5, 6}), 8).output.size(), 8u);
    EXPECT_EQ(MicrophoneStatus(service, 3)["attached"], true);
    EXPECT_TRUE(Call(*microphone, kDetach, {}).ok);
  }
  // The service notices the closed connection in its own time, so the log is read only once the
  // close is in it.
  ASSERT_TRUE(service.WaitForEvents([](const auto& e) { return HasClose(e, "microphone", 3); }));
  std::vector<json> events = EventsOf(service.Events(), "microphone", 3);
  // "input" lists 32-bit words while "bytes" counts the raw input: {1, 3} is two words and 8
  // bytes.
  std::vector<json> expected = {
      {{"event", "open"}, {"code", 0}, {"input", json::array()}, {"bytes", 0}},
      {{"event", "attach"}, {"code", 0x222000}, {"input", {1, 3}}, {"bytes", 8}},
      {{"event", "query"}, {"code", 0x222008}, {"input", {0}}, {"bytes", 4}},
      {{"event", "write"}, {"code", 0x222010}, {"input", {5, 6}}, {"bytes", 8}},
      {{"event", "detach"}, {"code", 0x222004}, {"input", json::array()}, {"bytes", 0}},
      {{"event", "close"}, {"code", 0}, {"input", json::array()}, {"bytes", 0}},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Only the keys listed above are compared, so an event may carry further fields.
    for (auto& [key, value] : expected[i].items()) EXPECT_EQ(events[i][key], value) << i << key;
    EXPECT_EQ(events[i]["result"], 0);
  }
  EXPECT_EQ(MicrophoneStatus(service, 3)["attached"], false);
}

// One start of the service with its options and the answer to expect; `status` is looked at only
// when `ok` is true.
struct QueryCase {
  std::vector<std::string> options;
  bool ok;
  uint32_t status;
};
// GoogleTest finds this by argument-dependent lookup and names a failing case by its options; the
// case without options prints nothing.
void PrintTo(const QueryCase& c, std::ostream* os) {
  for (const std::string& w : c.options) *os << w << " ";
}

class MicrophoneQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(MicrophoneQuery, AnswersTheConfiguredStatusWord) {
  DeviceService service(GetParam().options);
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto microphone = Attached(1);
  ASSERT_NE(microphone, nullptr);
  Answer answer = Call(*microphone, kQuery, Words({0}), 4);
  EXPECT_EQ(answer.ok, GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(answer.output, Words({GetParam().status}));
  }
  // A refused query is logged too, with result 1. Reading the last event here relies on it being
  // logged by the time the call has answered.
  EXPECT_EQ(service.Events().back()["result"], GetParam().ok ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Options, MicrophoneQuery,
                         testing::Values(QueryCase{{}, true, 1},
                                         QueryCase{{"--mic-status", "0"}, true, 0},
                                         QueryCase{{"--mic-status", "7"}, true, 7},
                                         QueryCase{{"--refuse-query", "microphone"}, false, 0}));

TEST(Microphone, WritesAnswerTheBytesHeld) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto microphone = Attached(0);
  ASSERT_NE(microphone, nullptr);
  // Nothing was held before: the reply holds exactly this block.
  EXPECT_EQ(Call(*microphone, kWrite, Sound(9600), 8).output, Words({0, 9600}));
  // The first block can have drained no more than itself since.
  Answer second = Call(*microphone, kWrite, Sound(9600), 8);
  // WordAt reads at fixed places below, so a reply of another size ends the test here.
  ASSERT_EQ(second.output.size(), 8u);
  EXPECT_EQ(WordAt(second.output, 0), 0u);
  EXPECT_GE(WordAt(second.output, 1), 9600u);
  EXPECT_LE(WordAt(second.output, 1), 19200u);
  json status = MicrophoneStatus(service, 0);
  EXPECT_EQ(status["writes"], 2);
  EXPECT_EQ(status["bytes"], 19200);
  // The status is asked for after the reply, so playback can only have lowered the number since;
  // "writes" and "bytes" are running totals and do not drain.
  EXPECT_LE(status["held"], WordAt(second.output, 1));
}

TEST(Microphone, TheBufferDrainsToEmpty) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto microphone = Attached(2);
  ASSERT_NE(microphone, nullptr);
  Answer reply = Call(*microphone, kWrite, Sound(48000), 8);  // half a second
  ASSERT_EQ(reply.output.size(), 8u);
  uint32_t held = WordAt(reply.output, 1);
  EXPECT_EQ(held, 48000u);
  // At 96000 bytes a second the block plays in half a second. The deadline only keeps a buffer
  // that never drains from hanging the test; the check after the loop then fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t now = MicrophoneStatus(service, 2)["held"];
    EXPECT_LE(now, held);  // only ever goes down without writes
    held = now;
  }
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(MicrophoneStatus(service, 2)["bytes"], 48000);
}

TEST(Microphone, CallsWithTheWrongInputOrCodeFail) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  // This connection is never attached by a valid call, so "attached" being false at the end shows
  // that neither bad attach took effect.
  auto microphone = OpenByName("Zelvo Webcam Audio");
  ASSERT_NE(microphone, nullptr);
  struct Bad {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t result;
  };
  // Known codes with wrong input answer 87: a tag other than 1, index 2 on microphone 0, a query
  // word other than 0 or none at all. Codes a microphone does not know answer 1, whatever their
  // input.
  for (const Bad& bad : {Bad{kAttach, Words({100, 0}), 87}, Bad{kAttach, Words({1, 2}), 87},
                         Bad{kQuery, Words({1}), 87}, Bad{kQuery, {}, 87},
                         Bad{0x222014, Sound(100), 1}, Bad{0x222020, {}, 1}}) {
    EXPECT_FALSE(Call(*microphone, bad.code, bad.input, 8).ok) << bad.code;
    EXPECT_EQ(service.Events().back()["result"], bad.result) << bad.code;
  }
  // The connection outlives the refusals, and a query needs no attach.
  EXPECT_TRUE(Call(*microphone, kQuery, Words({0}), 4).ok);
  json status = MicrophoneStatus(service, 0);
  EXPECT_EQ(status["attached"], false);
  EXPECT_EQ(status["writes"], 0);
}

// What was written stays readable for a recorder, by stream position.
TEST(Microphone, WrittenSoundIsKeptInOrder) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto microphone = Attached(0);
  ASSERT_NE(microphone, nullptr);
  std::vector<uint8_t> all = Sound(3000);
  for (size_t at = 0; at < all.size(); at += 1000) {
    std::vector<uint8_t> block(all.begin() + static_cast<long>(at),
                               all.begin() + static_cast<long>(at + 1000));
    ASSERT_TRUE(Call(*microphone, kWrite, block, 8).ok);
  }
  std::string runtime = service.Environment().RuntimeDir();
  ControlAnswer whole = ControlRequest(runtime, {{"cmd", "sound"}, {"microphone", 0}, {"from", 0}});
  ASSERT_EQ(whole.message["ok"], true) << whole.message;
  EXPECT_EQ(whole.message["start"], 0);
  EXPECT_EQ(whole.message["end"], 3000);
  EXPECT_TRUE(whole.payload == all);
  // Position 2500 lies inside the third block (2000 to 2999), so this shows that reading can start
  // at a byte and not just where a write began.
  ControlAnswer tail =
      ControlRequest(runtime, {{"cmd", "sound"}, {"microphone", 0}, {"from", 2500}});
  EXPECT_EQ(tail.message["start"], 2500);
  EXPECT_TRUE(tail.payload == std::vector<uint8_t>(all.begin() + 2500, all.end()));
}

TEST(Microphone, OnlyTheLastSecondsOfALongStreamAreKept) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto microphone = Attached(0);
  ASSERT_NE(microphone, nullptr);
  // Twenty seconds of sound, far more than the ring holds, in 40 ms blocks.
  constexpr size_t kBlock = 3840, kBlocks = 500;
  // 500 blocks of 3840 bytes make 1,920,000 bytes, twenty seconds at 96000 a second. Each block
  // continues the pattern where the previous one ended.
  for (size_t i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(Call(*microphone, kWrite, Sound(kBlock, i * kBlock), 8).ok);
  }
  ControlAnswer kept = ControlRequest(service.Environment().RuntimeDir(),
                                      {{"cmd", "sound"}, {"microphone", 0}, {"from", 0}});
  ASSERT_EQ(kept.message["ok"], true) << kept.message;
  // Position 0 was asked for but is long overwritten, so the answer starts at the oldest byte
  // still kept, while "end" still counts everything written.
  uint64_t start = kept.message["start"];
  EXPECT_EQ(kept.message["end"], kBlock * kBlocks);
  EXPECT_GT(start, 0u);
  EXPECT_GE(kept.payload.size(), 96000u * 2);  // at least a few seconds
  // Rebuilding the pattern from `start` checks that the kept bytes belong to the positions
  // reported, not just that their number is right.
  EXPECT_TRUE(kept.payload == Sound(kBlock * kBlocks - start, start));
  // The playback buffer is full (eight seconds) and has barely started
  // playing: its bytes are the stream's last, still to play.
  uint64_t held = kept.message["held"];
  // Eight seconds are 768,000 bytes. The lower bound of 480,000 leaves room for nearly three
  // seconds of playback before the request on a slow machine.
  EXPECT_LE(held, 8u * 96000);
  EXPECT_GT(held, 5u * 96000);
}

}  // namespace
}  // namespace zelvo::test
