// What the engine reads from the device service: the capture device
// directory file, and the answers to its device calls. Every device listed
// has a name and an absolute path, neither holding a tab or a line feed; an
// answer never writes beyond the output capacity the call gave, and a call
// that fails leaves the output as it was.
// Input: the directory's text (up to a NUL byte), then the bytes the device
// answers with.
//   ./fuzz-capture-devices -max_total_time=600 corpus tests/fuzz/capture-devices-corpus
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "platform/CaptureDevices.h"

using namespace zelvo::platform;

namespace {

void CheckDirectory(const std::string& text) {
  std::vector<CaptureDeviceInfo> devices = ParseCaptureDeviceDirectory(text);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(devices.size() <= lines + 1);
  for (const CaptureDeviceInfo& d : devices) {
    FUZZ_CHECK(!d.friendlyName.empty() && !d.devicePath.empty() && d.devicePath[0] == '/');
    for (const std::string* s : {&d.friendlyName, &d.devicePath}) {
      FUZZ_CHECK(s->find('\t') == std::string::npos && s->find('\n') == std::string::npos);
    }
    FUZZ_CHECK(text.find(d.friendlyName + "\t" + d.devicePath) != std::string::npos);
  }
}

// Calls the engine makes (camera Query, Write, microphone Query) against a
// device whose answers are `answers`.
void CheckAnswers(const uint8_t* answers, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  // The engine's end is non-blocking, as OpenDevice makes it.
  if (fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK) != 0) abort();
  UniqueFd device{Fd(pair[1])};
  std::unique_ptr<DeviceConnection> connection = AdoptDeviceConnection(UniqueFd(Fd(pair[0])));
  // The device answers, then reads the requests until the engine closes.
  std::thread peer([&] {
    size_t at = 0;
    while (at < size) {
      ssize_t n = write(device.get().value, answers + at, size - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    shutdown(device.get().value, SHUT_WR);
    uint8_t sink[4096];
    while (read(device.get().value, sink, sizeof sink) > 0) {
    }
  });
  static constexpr uint32_t kCapacities[] = {32, 4, 28, 0, 8};
  const uint8_t input[8] = {100, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t capacity : kCapacities) {
    uint8_t output[64];
    std::memset(output, 0xA5, sizeof output);
    uint32_t returned = 12345;
    bool ok = connection->Control(0x222008, input, sizeof input, output, capacity, &returned);
    if (ok) {
      FUZZ_CHECK(returned <= capacity);
    } else {
      FUZZ_CHECK(returned == 0);
    }
    size_t untouched = ok ? returned : 0;
    for (size_t i = untouched; i < sizeof output; ++i) FUZZ_CHECK(output[i] == 0xA5);
  }
  connection.reset();
  peer.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size);
  size_t textSize =
      nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  CheckDirectory(std::string(reinterpret_cast<const char*>(data), textSize));
  if (textSize < size) CheckAnswers(data + textSize + 1, size - textSize - 1);
  return 0;
}
