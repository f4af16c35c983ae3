#include "ControlChannel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "SocketIo.h"
#include "platform/Clock.h"
#include "platform/StreamIo.h"

namespace zelvo::devices {
namespace {

constexpr size_t kMaxLineBytes = 1 << 20;
constexpr uint64_t kMaxPayloadBytes = 64ull << 20;
constexpr size_t kPayloadStepBytes = 1 << 20;

}  // namespace

bool SendMessage(int fd, nlohmann::json message, const void* payload, size_t size) {
  if (size > 0) message["payload"] = size;
  std::string line = message.dump() + "\n";
  return WriteAll2(fd, line.data(), line.size(), payload, size);
}

bool ReceiveMessage(int fd, nlohmann::json* message, std::vector<uint8_t>* payload,
                    double requestSeconds, CallActivity* activity) {
  double deadline = platform::kNoDeadline;
  if (requestSeconds > 0) {
    if (activity != nullptr) {
      activity->idleSince.store(platform::MonotonicSeconds(), std::memory_order_release);
    }
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, -1) < 0) {
      if (errno != EINTR) return false;
    }
    if (activity != nullptr) activity->idleSince.store(0.0, std::memory_order_release);
    deadline = platform::MonotonicSeconds() + requestSeconds;
  }
  // Byte by byte up to the newline, so nothing of the payload is read ahead;
  // these lines are short and rare.
  std::string line;
  char c = 0;
  for (;;) {
    if (!platform::ReceiveAll(fd, &c, 1, deadline)) return false;
    if (c == '\n') break;
    if (line.size() >= kMaxLineBytes) return false;
    line.push_back(c);
  }
  *message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message->is_object()) return false;
  payload->clear();
  auto size = message->find("payload");
  if (size == message->end()) return true;
  if (!size->is_number_unsigned() || size->get<uint64_t>() > kMaxPayloadBytes) return false;
  // In steps, so an announced payload costs memory only as it arrives.
  size_t left = size->get<size_t>();
  while (left > 0) {
    size_t step = std::min(left, kPayloadStepBytes);
    size_t at = payload->size();
    payload->resize(at + step);
    if (!platform::ReceiveAll(fd, payload->data() + at, step, deadline)) return false;
    left -= step;
  }
  return true;
}

}  // namespace zelvo::devices
