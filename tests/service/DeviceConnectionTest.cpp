// The client's side of control calls against a scripted peer: answers that
// arrive in pieces, refusals, answers that break the protocol, a peer that
// goes away; and against the real service stopped or killed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <ostream>
#include <thread>

#include "DeviceCalls.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

struct FdCloser {
  using pointer = int*;
  void operator()(int* fd) const {
    if (*fd >= 0) close(*fd);
  }
};

// Listens on a Unix socket. Its one client gets, for each request, the next
// scripted answer written one byte at a time; after the last answer the
// connection is closed.
class ScriptedDevice {
 public:
  ScriptedDevice(const std::string& path, std::vector<std::vector<uint8_t>> answers)
      : answers_(std::move(answers)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ =
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 1) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedDevice() { Finish(); }
  bool Listening() const { return listening_; }

  // Waits for the client to be done; the requests it sent, header and input.
  const std::vector<std::vector<uint8_t>>& Finish() {
    if (thread_.joinable()) {
      shutdown(listener_, SHUT_RDWR);  // in case no client ever came
      thread_.join();
    }
    return requests_;
  }

 private:
  static bool ReadExactly(int fd, uint8_t* at, size_t n) {
    while (n > 0) {
      ssize_t got = recv(fd, at, n, 0);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void Serve() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::unique_ptr<int, FdCloser> closer(&fd);
    for (const std::vector<uint8_t>& answer : answers_) {
      std::vector<uint8_t> request(12);
      if (!ReadExactly(fd, request.data(), 12)) return;
      request.resize(12 + WordAt(request, 1));
      if (!ReadExactly(fd, request.data() + 12, request.size() - 12)) return;
      requests_.push_back(request);
      for (uint8_t byte : answer) {
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
      }
    }
  }

  std::vector<std::vector<uint8_t>> answers_;
  int listener_ = -1;
  std::unique_ptr<int, FdCloser> listenerCloser_{&listener_};
  bool listening_ = false;
  std::vector<std::vector<uint8_t>> requests_;  // the thread's until Finish joins it
  std::thread thread_;
};

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct CallOutcome {
  bool ok;
  std::vector<uint8_t> buffer;  // the whole 8-byte output buffer afterwards
  uint32_t returned;
};

struct ScriptCase {
  std::string name;
  std::vector<std::vector<uint8_t>> answers;
  uint32_t capacity;  // of each call's 8-byte buffer
  std::vector<CallOutcome> calls;
  size_t requestsSeen;  // requests the peer received
};
void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<uint8_t> kUntouched(8, 0xEE);

class ScriptedAnswers : public testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptedAnswers, GiveTheseOutcomes) {
  const ScriptCase& c = GetParam();
  TestEnvironment environment;
  std::string path = environment.RuntimeDir() + "/scripted";
  ScriptedDevice device(path, c.answers);
  ASSERT_TRUE(device.Listening());
  auto connection = platform::SystemCaptureDevices().OpenDevice(path);
  ASSERT_NE(connection, nullptr);
  std::vector<uint8_t> input = Words({100, 3});
  for (size_t i = 0; i < c.calls.size(); ++i) {
    std::vector<uint8_t> buffer = kUntouched;
    uint32_t returned = 99;
    bool ok = connection->Control(0x222008, input.data(), 8, buffer.data(), c.capacity, &returned);
    EXPECT_EQ(ok, c.calls[i].ok) << "call " << i;
    EXPECT_EQ(buffer, c.calls[i].buffer) << "call " << i;
    EXPECT_EQ(returned, c.calls[i].returned) << "call " << i;
  }
  connection.reset();
  const std::vector<std::vector<uint8_t>>& requests = device.Finish();
  ASSERT_EQ(requests.size(), c.requestsSeen);
  for (const std::vector<uint8_t>& request : requests) {
    // code, input size, output capacity, then the input
    EXPECT_EQ(request, Join(Words({0x222008, 8, c.capacity}), input));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ScriptedAnswers,
    testing::Values(
        ScriptCase{"AnswersInPieces",
                   {Join(Words({0, 8}), Words({0xAABBCCDD, 7})), Join(Words({0, 2}), {0x05, 0x06})},
                   8,
                   {{true, Words({0xAABBCCDD, 7}), 8},
                    {true, {0x05, 0x06, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 2}},
                   2},
        // A refusal leaves the buffer alone but keeps the stream in step.
        ScriptCase{"RefusalWithOutput",
                   {Join(Words({87, 4}), Words({1})), Words({0, 4, 9})},
                   8,
                   {{false, kUntouched, 0}, {true, Join(Words({9}), Words({0xEEEEEEEE})), 4}},
                   2},
        // More output than the capacity breaks the connection for good.
        ScriptCase{"AnswerLargerThanTheCapacity",
                   {Join(Words({0, 8}), Words({1, 2})), Words({0, 0})},
                   4,
                   {{false, kUntouched, 0}, {false, kUntouched, 0}},
                   1},
        ScriptCase{"PeerClosesMidAnswer",
                   {Join(Words({0, 8}), Words({1}))},
                   8,
                   {{false, kUntouched, 0}, {false, kUntouched, 0}},
                   1},
        ScriptCase{"PeerClosesBeforeAnswering", {}, 8, {{false, kUntouched, 0}}, 0}),
    [](const testing::TestParamInfo<ScriptCase>& param) { return param.param.name; });

TEST(DeviceConnectionInput, ANullInputWithASizeIsRefusedWithoutSending) {
  TestEnvironment environment;
  std::string path = environment.RuntimeDir() + "/scripted";
  ScriptedDevice device(path, {Words({0, 0})});
  ASSERT_TRUE(device.Listening());
  auto connection = platform::SystemCaptureDevices().OpenDevice(path);
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->Control(0x222000, nullptr, 8, nullptr, 0, nullptr));
  // Nothing went out, so the connection is still good.
  EXPECT_TRUE(connection->Control(0x222004, nullptr, 0, nullptr, 0, nullptr));
  connection.reset();
  EXPECT_EQ(device.Finish().size(), 1u);
}

// The real service, stopped (SIGSTOP) while a client holds a connection: a
// call neither answered nor read must give up after the call time-out and
// leave the connection broken, so that later calls fail at once.
struct StoppedCase {
  const char* name;
  uint32_t code;
  size_t inputBytes;  // a whole frame does not fit the socket's buffer
  uint32_t outCapacity;
};

class StoppedService : public testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedService, CallsTimeOutAndBreakTheConnection) {
  const StoppedCase& c = GetParam();
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto connection = platform::SystemCaptureDevices().OpenDevice(service.Environment().RuntimeDir() +
                                                                "/zelvo-webcam/devices/camera-0");
  ASSERT_NE(connection, nullptr);
  std::vector<uint8_t> attach = Words({100, 0});
  ASSERT_TRUE(connection->Control(kAttach, attach.data(), 8, nullptr, 0, nullptr));
  EXPECT_FALSE(connection->Broken());

  service.Signal(SIGSTOP);
  std::vector<uint8_t> input(c.inputBytes, 0);
  std::memcpy(input.data(), attach.data(), 8);
  std::vector<uint8_t> output(c.outCapacity, 0xEE);
  double start = platform::MonotonicSeconds();
  auto call = std::async(std::launch::async, [&] {
    return connection->Control(c.code, input.data(), static_cast<uint32_t>(input.size()),
                               output.data(), c.outCapacity, nullptr);
  });
  bool returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  double took = platform::MonotonicSeconds() - start;
  service.Signal(SIGCONT);  // releases a call that did not give up, so the test ends
  EXPECT_TRUE(returned) << "the call waited for the stopped service";
  EXPECT_FALSE(call.get());
  EXPECT_GE(took, platform::kDeviceCallTimeoutMs / 1000.0 * 0.9);
  EXPECT_EQ(output, std::vector<uint8_t>(c.outCapacity, 0xEE));
  EXPECT_TRUE(connection->Broken());
  // The service answers again, but this stream is out of step for good.
  double again = platform::MonotonicSeconds();
  EXPECT_FALSE(
      connection->Control(kQuery, attach.data(), 8, output.data(), c.outCapacity, nullptr));
  EXPECT_LT(platform::MonotonicSeconds() - again, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Calls, StoppedService,
                         testing::Values(StoppedCase{"QueryNeverAnswered", kQuery, 8, 32},
                                         StoppedCase{"FrameNeverRead", kWrite, 1280 * 720 * 3, 28}),
                         [](const testing::TestParamInfo<StoppedCase>& param) {
                           return param.param.name;
                         });

TEST(StoppedServiceQueue, ConnectingToAFullQueueFailsAtOnce) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string path = service.Environment().RuntimeDir() + "/zelvo-webcam/devices/camera-0";
  service.Signal(SIGSTOP);
  // Connections the stopped service never accepts fill its queue; then the
  // next one must be refused rather than wait for the service.
  auto connecting = std::async(std::launch::async, [&] {
    std::vector<std::unique_ptr<platform::DeviceConnection>> held;
    for (int i = 0; i < 1000; ++i) {
      auto connection = platform::SystemCaptureDevices().OpenDevice(path);
      if (!connection) return i;
      held.push_back(std::move(connection));
    }
    return -1;
  });
  bool returned = connecting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  service.Signal(SIGCONT);
  ASSERT_TRUE(returned) << "a connection waited for the stopped service";
  int opened = connecting.get();
  EXPECT_GT(opened, 0);
  EXPECT_LT(opened, 1000);
}

TEST(DeviceHangUp, ABrokenConnectionIsSeenWithoutACall) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto connection = platform::SystemCaptureDevices().OpenDevice(
      service.Environment().RuntimeDir() + "/zelvo-webcam/devices/microphone-0");
  ASSERT_NE(connection, nullptr);
  std::vector<uint8_t> attach = Words({1, 0});
  ASSERT_TRUE(connection->Control(kAttach, attach.data(), 8, nullptr, 0, nullptr));
  EXPECT_FALSE(connection->Broken());
  EXPECT_FALSE(connection->Broken());  // looking does not change it
  service.Stop(SIGKILL);
  double deadline = platform::MonotonicSeconds() + 20;
  while (!connection->Broken() && platform::MonotonicSeconds() < deadline) platform::SleepMs(10);
  EXPECT_TRUE(connection->Broken());
  EXPECT_FALSE(connection->Control(kDetach, nullptr, 0, nullptr, 0, nullptr));
}

}  // namespace
}  // namespace zelvo::test
