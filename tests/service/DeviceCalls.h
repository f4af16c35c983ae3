// Helpers of the device service tests: little-endian word buffers, control
// calls through the real client, and requests on the service's control socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/CaptureDevices.h"

namespace zelvo::test {

inline constexpr uint32_t kAttach = 0x222000;
inline constexpr uint32_t kDetach = 0x222004;
inline constexpr uint32_t kQuery = 0x222008;
inline constexpr uint32_t kWrite = 0x222010;

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t word) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = w << 8 | bytes.at(4 * word + static_cast<size_t>(i));
  return w;
}

struct Answer {
  bool ok = false;
  std::vector<uint8_t> output;  // `returned` bytes
};

// One control call with an output buffer of `capacity` bytes.
inline Answer Call(platform::DeviceConnection& device, uint32_t code,
                   const std::vector<uint8_t>& input, uint32_t capacity = 0) {
  Answer answer;
  answer.output.assign(capacity, 0);
  uint32_t returned = 0;
  answer.ok = device.Control(code, input.empty() ? nullptr : input.data(),
                             static_cast<uint32_t>(input.size()),
                             capacity == 0 ? nullptr : answer.output.data(), capacity, &returned);
  answer.output.resize(answer.ok ? returned : 0);
  return answer;
}

// The first device of that friendly name that opens, as the engine finds it.
inline std::unique_ptr<platform::DeviceConnection> OpenByName(const std::string& name) {
  platform::CaptureDevices& devices = platform::SystemCaptureDevices();
  for (const platform::CaptureDeviceInfo& info : devices.List()) {
    if (info.friendlyName != name) continue;
    if (auto device = devices.OpenDevice(info.devicePath)) return device;
  }
  return nullptr;
}

inline std::string CameraName(int index) {
  return index == 0 ? "Zelvo Webcam" : "Zelvo Webcam #" + std::to_string(index + 1);
}
inline std::string MicrophoneName(int index) {
  return index == 0 ? "Zelvo Webcam Audio" : "Zelvo Webcam Audio #" + std::to_string(index + 1);
}

// The events of one device, in order.
inline std::vector<nlohmann::json> EventsOf(const std::vector<nlohmann::json>& events,
                                            const std::string& dev, int index) {
  std::vector<nlohmann::json> mine;
  for (const nlohmann::json& e : events) {
    if (e.value("dev", "") == dev && e.value("index", -1) == index) mine.push_back(e);
  }
  return mine;
}

// Whether the device's events include a "close".
inline bool HasClose(const std::vector<nlohmann::json>& events, const std::string& dev, int index) {
  for (const nlohmann::json& e : EventsOf(events, dev, index)) {
    if (e.value("event", "") == "close") return true;
  }
  return false;
}

struct ControlAnswer {
  nlohmann::json message;  // null when the exchange failed
  std::vector<uint8_t> payload;
};

// One request on <runtimeDir>/zelvo-webcam/devices/control: a JSON line out;
// a JSON line back, then "payload" bytes.
inline ControlAnswer ControlRequest(const std::string& runtimeDir, const nlohmann::json& request) {
  ControlAnswer answer;
  std::string path = runtimeDir + "/zelvo-webcam/devices/control";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return answer;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return answer;
  std::string line = request.dump() + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return answer;
  }
  std::string reply;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
  nlohmann::json message = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return answer;
  answer.payload.resize(message.value("payload", size_t{0}));
  for (size_t got = 0; got < answer.payload.size();) {
    ssize_t n = recv(fd, answer.payload.data() + got, answer.payload.size() - got, 0);
    if (n <= 0) return answer;
    got += static_cast<size_t>(n);
  }
  answer.message = message;
  return answer;
}

}  // namespace zelvo::test
