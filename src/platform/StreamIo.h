// Whole transfers on a blocking stream socket: every byte or a failure,
// resumed after short transfers and signals, never raising SIGPIPE. Any
// thread; one thread at a time per descriptor.
#pragma once

#include <cstddef>

namespace zelvo::platform {

// Reads exactly `length` bytes; false when the peer closed first or the read failed.
bool ReceiveAll(int fd, void* buffer, size_t length);

// Sends `first` then `second` (which may be empty) as one stream of bytes.
bool SendAll(int fd, const void* first, size_t firstLength, const void* second = nullptr,
             size_t secondLength = 0);

}  // namespace zelvo::platform
