// A device call in two halves on a device socket: the request goes at once,
// the answer waits in the connection until it is taken, and whatever comes in
// between (another call, a device that never answers, a refusal) leaves the
// stream in step or the connection plainly broken.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "platform/CaptureDevices.h"
#include "platform/Clock.h"
#include "platform/StreamIo.h"

namespace zelvo::platform {
namespace {

struct Pair {
  std::unique_ptr<DeviceConnection> client;
  UniqueFd device;
};

Pair Connected() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {AdoptDeviceConnection(UniqueFd(Fd(fds[0]))), UniqueFd(Fd(fds[1]))};
}

std::vector<uint8_t> Receive(const UniqueFd& fd, size_t bytes) {
  std::vector<uint8_t> got(bytes);
  EXPECT_TRUE(ReceiveAll(fd.get().value, got.data(), got.size(), MonotonicSeconds() + 5));
  return got;
}

// The device's answer: result, output size, output.
void Answer(const UniqueFd& fd, uint32_t result, std::vector<uint8_t> output) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(result),        0, 0, 0,
                                static_cast<uint8_t>(output.size()), 0, 0, 0};
  bytes.insert(bytes.end(), output.begin(), output.end());
  ASSERT_TRUE(SendAll(fd.get().value, bytes.data(), bytes.size()));
}

TEST(DeviceCallInHalves, TheRequestGoesAtOnceAndTheAnswerWaitsUntilTaken) {
  Pair p = Connected();
  const uint8_t input[8] = {2, 0, 0, 0, 0x00, 0x10, 0x0E, 0};
  ASSERT_TRUE(p.client->BeginCall(0x222024, input, sizeof input, 32, MonotonicSeconds() + 5));
  EXPECT_TRUE(p.client->CallBegun());
  EXPECT_EQ(Receive(p.device, 20),
            (std::vector<uint8_t>{0x24, 0x20, 0x22, 0,     // code 0x222024
                                  8,    0,    0,    0,     // input size
                                  32,   0,    0,    0,     // room for the answer's output
                                  2,    0,    0,    0,     // the input: slot 2,
                                  0x00, 0x10, 0x0E, 0}));  // 921,600 bytes
  Answer(p.device, 0, {1, 2, 3, 4});
  // An answer that is due is no sign of a device that hung up.
  EXPECT_FALSE(p.client->Broken());
  uint8_t output[32] = {};
  uint32_t got = 0;
  ASSERT_TRUE(p.client->FinishCall(output, sizeof output, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(output[3], 4);
  EXPECT_FALSE(p.client->CallBegun());
  EXPECT_FALSE(p.client->FinishCall(output, sizeof output, &got)) << "nothing was begun";
  EXPECT_FALSE(p.client->Broken());
}

TEST(DeviceCallInHalves, ACallInBetweenTakesTheEarlierAnswerFirstAndStaysInStep) {
  Pair p = Connected();
  ASSERT_TRUE(p.client->BeginCall(0x222024, nullptr, 0, 32, MonotonicSeconds() + 5));
  Receive(p.device, 12);
  Answer(p.device, 0, {9, 9, 9, 9});  // the begun call's, dropped
  Answer(p.device, 0, {7});           // the next call's
  uint8_t output[4] = {};
  uint32_t got = 0;
  ASSERT_TRUE(p.client->Control(0x222008, nullptr, 0, output, sizeof output, &got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(output[0], 7);
  EXPECT_FALSE(p.client->CallBegun());
  EXPECT_FALSE(p.client->Broken());
}

TEST(DeviceCallInHalves, ARefusalLeavesTheConnectionUsable) {
  Pair p = Connected();
  ASSERT_TRUE(p.client->BeginCall(0x222024, nullptr, 0, 32, MonotonicSeconds() + 5));
  Receive(p.device, 12);
  Answer(p.device, 170, {});
  uint8_t output[32] = {0xEE};
  uint32_t got = 5;
  EXPECT_FALSE(p.client->FinishCall(output, sizeof output, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(output[0], 0xEE) << "a refused call leaves the output alone";
  EXPECT_FALSE(p.client->Broken());
  Answer(p.device, 0, {});
  EXPECT_TRUE(p.client->Control(0x222008, nullptr, 0, nullptr, 0, &got));
}

TEST(DeviceCallInHalves, ADeviceThatNeverAnswersBreaksTheConnectionAtTheDeadline) {
  Pair p = Connected();
  ASSERT_TRUE(p.client->BeginCall(0x222024, nullptr, 0, 32, MonotonicSeconds() + 0.2));
  EXPECT_FALSE(p.client->Broken());
  uint8_t output[32];
  uint32_t got = 0;
  EXPECT_FALSE(p.client->FinishCall(output, sizeof output, &got));
  EXPECT_TRUE(p.client->Broken());
  EXPECT_FALSE(p.client->BeginCall(0x222024, nullptr, 0, 32, MonotonicSeconds() + 5));
  EXPECT_FALSE(p.client->CallBegun());
}

TEST(DeviceCallInHalves, AnAnswerLongerThanTheRoomAskedForBreaksTheConnection) {
  Pair p = Connected();
  ASSERT_TRUE(p.client->BeginCall(0x222024, nullptr, 0, 4, MonotonicSeconds() + 5));
  Receive(p.device, 12);
  Answer(p.device, 0, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t output[32];
  uint32_t got = 0;
  EXPECT_FALSE(p.client->FinishCall(output, sizeof output, &got));
  EXPECT_TRUE(p.client->Broken());
}

}  // namespace
}  // namespace zelvo::platform
