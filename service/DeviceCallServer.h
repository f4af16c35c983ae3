// The service's side of the device calls: on one device connection, each
// call is a request (control code, input size, output capacity, then the
// input bytes, all numbers 32-bit little-endian) and one answer (result,
// output size, then at most the capacity of output bytes).
#pragma once

#include "DeviceSession.h"
#include "EventLog.h"
#include "SocketIo.h"

namespace zelvo::devices {

// Answers the calls on `fd` through `session` until the client closes the
// connection, breaks the protocol (an input larger than kMaxInputBytes) or
// stops reading; every call is logged to `events` as device `dev` `index`
// before its answer goes out. Runs on the connection's own thread.
// Between calls the connection may wait as long as the client likes (the
// server bounds how many connections there are); once a request's first
// byte is there, all of it must come within kRequestSeconds, and the client
// must take the answer as quickly. `activity`, when given, tells the
// server how the connection is doing.

void ServeDeviceCalls(int fd, DeviceSession& session, EventLog& events, const char* dev, int index,
                      CallActivity* activity = nullptr);

}  // namespace zelvo::devices
