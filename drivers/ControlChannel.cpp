#include "ControlChannel.h"

#include <string>

#include "SocketIo.h"

namespace zelvo::devices {
namespace {

constexpr size_t kMaxLineBytes = 1 << 20;
constexpr uint64_t kMaxPayloadBytes = 64ull << 20;

}  // namespace

bool SendMessage(int fd, nlohmann::json message, const void* payload, size_t size) {
  if (size > 0) message["payload"] = size;
  std::string line = message.dump() + "\n";
  return WriteAll2(fd, line.data(), line.size(), payload, size);
}

bool ReceiveMessage(int fd, nlohmann::json* message, std::vector<uint8_t>* payload) {
  // Byte by byte up to the newline, so nothing of the payload is read ahead;
  // these lines are short and rare.
  std::string line;
  char c = 0;
  for (;;) {
    if (!ReadAll(fd, &c, 1)) return false;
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
  payload->resize(size->get<size_t>());
  return ReadAll(fd, payload->data(), payload->size());
}

}  // namespace zelvo::devices
