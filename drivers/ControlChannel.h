// Messages on the service's control socket, both ways: a JSON object on one
// line, then, when the object has "payload": N, exactly N bytes (a frame, a
// stretch of sound). Requests carry "cmd"; answers carry "ok" and, when it is
// false, "error". One request and its answer at a time per connection.
// Any thread, one per descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace zelvo::devices {

// Sends `message` (with "payload" set to `size` when size > 0) and the payload.
bool SendMessage(int fd, nlohmann::json message, const void* payload = nullptr, size_t size = 0);
// False when the connection closed or the message was not a JSON object.
bool ReceiveMessage(int fd, nlohmann::json* message, std::vector<uint8_t>* payload);

}  // namespace zelvo::devices
