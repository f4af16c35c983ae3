#include "DeviceCallServer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "SocketIo.h"
#include "platform/Clock.h"
#include "platform/StreamIo.h"

namespace zelvo::devices {

void ServeDeviceCalls(int fd, DeviceSession& session, EventLog& events, const char* dev, int index,
                      CallActivity* activity) {
  for (;;) {
    uint8_t header[12];
    if (activity != nullptr) {
      activity->idleSince.store(platform::MonotonicSeconds(), std::memory_order_release);
    }
    // Waits for the next request as long as it takes; a shutdown ends it.
    pollfd wait{fd, POLLIN, 0};
    while (poll(&wait, 1, -1) < 0) {
      if (errno != EINTR) return;
    }
    if (activity != nullptr) activity->idleSince.store(0.0, std::memory_order_release);
    double deadline = platform::MonotonicSeconds() + kRequestSeconds;
    // A descriptor may come with a request (the camera's frame area).
    UniqueFd passed;
    if (!platform::ReceiveAllTaking(fd, header, sizeof header, &passed, deadline)) return;
    uint32_t code = GetU32(header);
    uint32_t size = GetU32(header + 4);
    uint32_t capacity = GetU32(header + 8);
    if (size > kMaxInputBytes || size > session.InputLimit(code)) return;
    uint8_t* input = session.InputBuffer(code, size);
    if (!platform::ReceiveAll(fd, input, size, deadline)) return;
    CallAnswer answer = session.Call(code, size, std::move(passed));
    uint32_t returned = std::min(answer.outputSize, capacity);
    // Logged before the answer goes out: a client that has its answer finds
    // the event in the file (and a named slot is not written again yet).
    EventRecord record{dev, index, answer.event, code, input, size, answer.result};
    if (answer.frame != nullptr) {
      record.input = answer.frame;
      record.bytes = answer.frameBytes;
      record.slot = answer.slot;
    }
    events.Append(record);
    uint8_t head[8];
    PutU32(head, answer.result);
    PutU32(head + 4, answer.result == kSuccess ? returned : 0);
    if (!platform::SendAll(fd, head, sizeof head, answer.output,
                           answer.result == kSuccess ? returned : 0,
                           platform::MonotonicSeconds() + kRequestSeconds)) {
      return;
    }
    if (activity != nullptr) activity->answered.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace zelvo::devices
