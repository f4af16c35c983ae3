/*
 * Runs the request and answer loop of one device connection: a header is read, the input lands in
 * a buffer the session lends, the session runs the call, and the result is logged and then sent.
 * Calls are handled strictly in turn.
 */
#include "DeviceCallServer.h"

#include <algorithm>

#include "SocketIo.h"

namespace zelvo::devices {

void ServeDeviceCalls(int fd, DeviceSession& session, EventLog& events, const char* dev,
                      int index) {
  for (;;) {
    uint8_t header[12];
    if (!ReadAll(fd, header, sizeof header)) return;
    uint32_t code = GetU32(header);
    uint32_t size = GetU32(header + 4);
    uint32_t capacity = GetU32(header + 8);
    if (size > kMaxInputBytes) return;
    uint8_t* input = session.InputBuffer(code, size);
    if (!ReadAll(fd, input, size)) return;
    CallAnswer answer = session.Call(code, size);
    uint32_t returned = std::min(answer.outputSize, capacity);
    // Logged before the answer goes out: a client that has its answer finds
    // the event in the file.
    events.Append({dev, index, answer.event, code, input, size, answer.result});
    uint8_t head[8];
    PutU32(head, answer.result);
    // A failed call announces 0 bytes and sends none, so the client's next read still starts at an
    // answer header.
    PutU32(head + 4, answer.result == kSuccess ? returned : 0);
    if (!WriteAll2(fd, head, sizeof head, answer.output,
                   answer.result == kSuccess ? returned : 0)) {
      return;
    }
  }
}

}  // namespace zelvo::devices
