#include "platform/CaptureDevices.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/StreamIo.h"
#include "platform/UniqueFd.h"
#include "platform/UnixSocket.h"

namespace zelvo::platform {
namespace {

constexpr const char* kDirectoryFile = "/capture-devices";
// The answer's output is staged here before it is copied out, so a failed
// call leaves the caller's buffer unchanged. Device outputs are a few words.
constexpr uint32_t kStagedOutputBytes = 256;

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads and drops `length` bytes.
bool Discard(int fd, size_t length, double deadline) {
  uint8_t sink[kStagedOutputBytes];
  while (length > 0) {
    size_t piece = length < sizeof sink ? length : sizeof sink;
    if (!ReceiveAll(fd, sink, piece, deadline)) return false;
    length -= piece;
  }
  return true;
}

// One connection to a device socket. Used by one thread at a time (the
// caller guarantees it), so its fields need no lock.
class SocketDeviceConnection : public DeviceConnection {
 public:
  explicit SocketDeviceConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  using DeviceConnection::Control;
  bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
               uint32_t outCapacity, uint32_t* returned, double deadline) override {
    DropBegunCall();
    if (returned != nullptr) *returned = 0;
    if (!Request(-1, code, input, inputSize, output == nullptr ? 0 : outCapacity, deadline)) {
      return false;
    }
    return Answer(output, output == nullptr ? 0 : outCapacity, returned, deadline);
  }

  bool ControlSharing(const SharedMemory& memory, uint32_t code, const void* input,
                      uint32_t inputSize, void* output, uint32_t outCapacity,
                      uint32_t* returned) override {
    DropBegunCall();
    if (returned != nullptr) *returned = 0;
    const double deadline = DeviceCallDeadline();
    if (!Request(memory.Descriptor(), code, input, inputSize, output == nullptr ? 0 : outCapacity,
                 deadline)) {
      return false;
    }
    return Answer(output, output == nullptr ? 0 : outCapacity, returned, deadline);
  }

  using DeviceConnection::ServiceControl;
  bool ServiceControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                      uint32_t outCapacity, uint32_t* returned) override {
    return Control(code, input, inputSize, output, outCapacity, returned);
  }

  bool BeginCall(uint32_t code, const void* input, uint32_t inputSize, uint32_t outCapacity,
                 double deadline) override {
    DropBegunCall();
    if (!Request(-1, code, input, inputSize, outCapacity, deadline)) return false;
    begun_ = true;
    begunCapacity_ = outCapacity;
    begunDeadline_ = deadline;
    return true;
  }

  bool FinishCall(void* output, uint32_t outCapacity, uint32_t* returned) override {
    if (returned != nullptr) *returned = 0;
    if (!begun_) return false;
    begun_ = false;
    // The request promised the device room for begunCapacity_ bytes.
    if (output == nullptr || outCapacity < begunCapacity_) {
      uint8_t staged[kStagedOutputBytes];
      if (begunCapacity_ > sizeof staged) {
        broken_ = true;  // its answer can be neither taken nor skipped safely
        return false;
      }
      uint32_t got = 0;
      if (!Answer(staged, begunCapacity_, &got, begunDeadline_)) return false;
      if (got > outCapacity || (output == nullptr && got != 0)) return false;
      if (got != 0) std::memcpy(output, staged, got);
      if (returned != nullptr) *returned = got;
      return true;
    }
    return Answer(output, begunCapacity_, returned, begunDeadline_);
  }

  bool Broken() override {
    if (broken_) return true;
    // With an answer on its way, input is expected.
    if (begun_) return false;
    // Between calls nothing may arrive: readable means the device hung up
    // (or broke the protocol), and either way the connection is done.
    pollfd p{fd_.get().value, POLLIN | POLLRDHUP, 0};
    int r = poll(&p, 1, 0);
    if (r > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      broken_ = true;
    }
    return broken_;
  }

 private:
  // A call begun and not finished before another: its answer is read and dropped.
  void DropBegunCall() {
    if (!begun_) return;
    uint8_t staged[kStagedOutputBytes];
    uint32_t got = 0;
    FinishCall(staged, sizeof staged, &got);
  }

  // The request half of a call; `passed` (a descriptor, or -1) goes along.
  // After any failure in mid-call, a time-out included, the stream is out of
  // step: the connection stays broken.
  bool Request(int passed, uint32_t code, const void* input, uint32_t inputSize,
               uint32_t outCapacity, double deadline) {
    if (broken_ || (input == nullptr && inputSize != 0)) return false;
    broken_ = true;
    uint8_t header[12];
    PutU32(header, code);
    PutU32(header + 4, inputSize);
    PutU32(header + 8, outCapacity);
    if (!SendAllPassing(fd_.get().value, passed, header, sizeof header, input, inputSize,
                        deadline)) {
      return false;
    }
    broken_ = false;
    return true;
  }

  // The answer half: at most `outCapacity` bytes of output into `output`
  // (which may be null when outCapacity is 0), left unchanged on failure.
  bool Answer(void* output, uint32_t outCapacity, uint32_t* returned, double deadline) {
    if (broken_) return false;
    broken_ = true;
    int fd = fd_.get().value;
    uint8_t answer[8];
    if (!ReceiveAll(fd, answer, sizeof answer, deadline)) return false;
    uint32_t result = GetU32(answer);
    uint32_t size = GetU32(answer + 4);
    if (size > outCapacity) return false;  // the device broke the protocol
    if (result != 0) {
      if (!Discard(fd, size, deadline)) return false;
      broken_ = false;
      return false;
    }
    if (size == 0) {
      // Nothing to copy; output may be null.
    } else if (size <= kStagedOutputBytes) {
      uint8_t staged[kStagedOutputBytes];
      if (!ReceiveAll(fd, staged, size, deadline)) return false;
      std::memcpy(output, staged, size);
    } else {
      std::vector<uint8_t> staged(size);
      if (!ReceiveAll(fd, staged.data(), size, deadline)) return false;
      std::memcpy(output, staged.data(), size);
    }
    broken_ = false;
    if (returned != nullptr) *returned = size;
    return true;
  }

  UniqueFd fd_;
  bool broken_ = false;
  uint32_t begunCapacity_ = 0;  // of the call begun
  double begunDeadline_ = 0;
};

class SocketCaptureDevices : public CaptureDevices {
 public:
  std::vector<CaptureDeviceInfo> List() override {
    std::string runtime = RuntimeDirectory();
    if (runtime.empty()) return {};  // a runtime folder that could be someone else's
    std::ifstream in(runtime + kDirectoryFile, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseCaptureDeviceDirectory(text);
  }

  std::unique_ptr<DeviceConnection> OpenDevice(const std::string& devicePath) override {
    // Non-blocking: a service that stopped accepting refuses at once instead
    // of holding the caller; calls wait in poll with their own deadline.
    UniqueFd fd = ConnectUnix(devicePath, nullptr, /*nonBlocking=*/true);
    if (!fd) return nullptr;
    return std::make_unique<SocketDeviceConnection>(std::move(fd));
  }
};

}  // namespace

std::vector<CaptureDeviceInfo> ParseCaptureDeviceDirectory(const std::string& text) {
  std::vector<CaptureDeviceInfo> devices;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || line.find('\t', tab + 1) != std::string::npos) {
      continue;
    }
    std::string path = line.substr(tab + 1);
    if (path.empty() || path[0] != '/') continue;
    devices.push_back({line.substr(0, tab), std::move(path)});
  }
  return devices;
}

std::unique_ptr<DeviceConnection> AdoptDeviceConnection(UniqueFd fd) {
  if (!fd) return nullptr;
  return std::make_unique<SocketDeviceConnection>(std::move(fd));
}

double DeviceCallDeadline() {
  return MonotonicSeconds() + kDeviceCallTimeoutMs / 1000.0;
}

CaptureDevices& SystemCaptureDevices() {
  // Stateless: every call reads the directory and connects afresh.
  static SocketCaptureDevices devices;
  return devices;
}

}  // namespace zelvo::platform
