// The device service's two protocols as a client on the other end of a
// connection drives them: the device calls of a camera or microphone
// (request: code, input size, output capacity, input; answer: result, output
// size, output) and the JSON requests of the control socket. Every answer
// must be whole and never larger than the capacity its request gave.
// Input: 1 byte picks the device (cameras 0-3, microphones 0-3, or the control
// socket), then the bytes the client sends.
//   ./fuzz-device-calls -max_total_time=600 corpus tests/fuzz/device-calls-corpus
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ControlRequests.h"
#include "DeviceCallServer.h"
#include "DeviceSet.h"
#include "EventLog.h"
#include "FuzzSupport.h"
#include "SocketIo.h"

using namespace zelvo::devices;

namespace {

DeviceSet& Devices() {
  static DeviceSet* devices = [] {
    auto* set = new DeviceSet;
    // Frames of 4 x 2 RGB24 (24 bytes) until a request asks for another.
    CameraSettings camera;
    camera.format.width = 4;
    camera.format.height = 2;
    for (int i = 0; i < kDeviceCount; ++i) {
      set->cameras[i] = std::make_unique<CameraDevice>(i, camera);
      // Frame requests answer at once instead of waiting for a frame.
      set->cameras[i]->Stop();
      set->microphones[i] = std::make_unique<MicrophoneDevice>(i, MicrophoneSettings{});
    }
    return set;
  }();
  return *devices;
}

// Reads everything the service answers until it closes its end.
std::vector<uint8_t> ReadToEnd(int fd) {
  std::vector<uint8_t> got;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.insert(got.end(), buffer, buffer + n);
  }
}

// The answers to the device calls of `sent`, in order: as many as the
// requests the service read whole, each within its request's capacity.
void CheckCallAnswers(const uint8_t* sent, size_t size, const std::vector<uint8_t>& answers) {
  size_t request = 0, answer = 0;
  while (answer < answers.size()) {
    FUZZ_CHECK(request + 12 <= size);
    uint32_t inputSize = GetU32(sent + request + 4);
    uint32_t capacity = GetU32(sent + request + 8);
    FUZZ_CHECK(inputSize <= kMaxInputBytes && request + 12 + inputSize <= size);
    request += 12 + inputSize;
    FUZZ_CHECK(answer + 8 <= answers.size());
    uint32_t result = GetU32(answers.data() + answer);
    uint32_t outputSize = GetU32(answers.data() + answer + 4);
    FUZZ_CHECK(outputSize <= capacity && outputSize <= sizeof(CallAnswer::output));
    FUZZ_CHECK(result == kSuccess || outputSize == 0);
    FUZZ_CHECK(answer + 8 + outputSize <= answers.size());
    answer += 8 + outputSize;
  }
}

// Each answer of the control socket is one JSON object with "ok" on its line,
// then the payload that it announces.
void CheckControlAnswers(const std::vector<uint8_t>& answers) {
  size_t at = 0;
  while (at < answers.size()) {
    const uint8_t* end =
        static_cast<const uint8_t*>(std::memchr(answers.data() + at, '\n', answers.size() - at));
    FUZZ_CHECK(end != nullptr);
    std::string line(reinterpret_cast<const char*>(answers.data() + at),
                     static_cast<size_t>(end - (answers.data() + at)));
    nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    FUZZ_CHECK(message.is_object() && message.contains("ok") && message["ok"].is_boolean());
    at += line.size() + 1;
    if (message.contains("payload")) {
      FUZZ_CHECK(message["payload"].is_number_unsigned());
      size_t payload = message["payload"].get<size_t>();
      FUZZ_CHECK(payload <= answers.size() - at);
      at += payload;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int pick = data[0] % 9;  // 0-3 cameras, 4-7 microphones, 8 the control socket
  const uint8_t* sent = data + 1;
  const size_t sentSize = size - 1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  UniqueFd client{Fd(pair[0])}, service{Fd(pair[1])};

  // The client writes its requests, says it is done, and reads every answer.
  std::vector<uint8_t> answers;
  std::thread peer([&] {
    WriteAll(client.get().value, sent, sentSize);
    shutdown(client.get().value, SHUT_WR);
    answers = ReadToEnd(client.get().value);
  });
  DeviceSet& devices = Devices();
  if (pick == 8) {
    ServeControlConnection(service.get().value, devices);
  } else {
    static EventLog events;  // no file: calls are not logged
    bool camera = pick < 4;
    int index = pick % 4;
    std::unique_ptr<DeviceSession> session =
        camera ? devices.cameras[index]->OpenSession() : devices.microphones[index]->OpenSession();
    ServeDeviceCalls(service.get().value, *session, events, camera ? "camera" : "microphone",
                     index);
  }
  service.reset();
  peer.join();
  if (pick == 8) {
    CheckControlAnswers(answers);
  } else {
    CheckCallAnswers(sent, sentSize, answers);
  }
  return 0;
}
