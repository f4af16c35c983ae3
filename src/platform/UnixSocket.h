// Unix stream sockets by path: listening and connecting, for the device
// service and its clients. Any thread.
#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace zelvo::platform {

// A listening Unix stream socket at `path` (an old file there is replaced),
// its file given `mode` (0600: only this user may connect); null with
// `error` set when it cannot be made.
UniqueFd ListenUnix(const std::string& path, std::string* error, unsigned mode = 0600);

// A connection to the Unix stream socket at `path`; null when none listens,
// with the reason's errno in `error` when given (ENAMETOOLONG for a path that
// does not fit a socket address). With `nonBlocking` the socket is made
// non-blocking, and a listener whose queue of connections is full (a peer
// that stopped accepting) refuses at once (EAGAIN) instead of holding the caller.
UniqueFd ConnectUnix(const std::string& path, int* error = nullptr, bool nonBlocking = false);

}  // namespace zelvo::platform
