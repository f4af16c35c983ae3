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

#include "SocketIo.h"

namespace zelvo::devices {

// Sends `message` (with "payload" set to `size` when size > 0) and the payload.
bool SendMessage(int fd, nlohmann::json message, const void* payload = nullptr, size_t size = 0);
// False when the connection closed or the message was not a JSON object.
// The payload grows as its bytes arrive, not to its announced size at once.
// With `requestSeconds` > 0 (the service reading requests), the wait for a
// message's first byte is as long as it takes, and then the whole message
// must come within that many seconds.
// `activity`, when given, tells the server while the wait lasts.
bool ReceiveMessage(int fd, nlohmann::json* message, std::vector<uint8_t>* payload,
                    double requestSeconds = 0.0, CallActivity* activity = nullptr);

}  // namespace zelvo::devices
