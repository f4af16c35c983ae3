// Whole transfers on a stream socket: every byte or a failure, resumed after
// short transfers and signals, never raising SIGPIPE. Any thread; one thread
// at a time per descriptor.
#pragma once

#include <cstddef>
#include <limits>

namespace zelvo::platform {

// No deadline: the transfer waits as long as the peer takes.
inline constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

// Reads exactly `length` bytes; false when the peer closed first, the read
// failed, or `deadline` (MonotonicSeconds) passed before the last byte came.
bool ReceiveAll(int fd, void* buffer, size_t length, double deadline = kNoDeadline);

// Sends `first` then `second` (which may be empty) as one stream of bytes;
// false when the connection broke or `deadline` passed before the last byte
// went. After a false the stream may be partly sent: it is out of step.
bool SendAll(int fd, const void* first, size_t firstLength, const void* second = nullptr,
             size_t secondLength = 0, double deadline = kNoDeadline);

}  // namespace zelvo::platform
