// The service's side of the device calls: on one device connection, each
// call is a request (control code, input size, output capacity, then the
// input bytes, all numbers 32-bit little-endian) and one answer (result,
// output size, then at most the capacity of output bytes).
#pragma once

#include "DeviceSession.h"
#include "EventLog.h"

namespace zelvo::devices {

// Answers the calls on `fd` through `session` until the client closes the
// connection, breaks the protocol (an input larger than kMaxInputBytes) or
// stops reading; every call is logged to `events` as device `dev` `index`
// before its answer goes out. Runs on the connection's own thread.
void ServeDeviceCalls(int fd, DeviceSession& session, EventLog& events, const char* dev, int index);

}  // namespace zelvo::devices
