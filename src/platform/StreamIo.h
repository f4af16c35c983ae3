// Whole transfers on a stream socket: every byte or a failure, resumed after
// short transfers and signals, never raising SIGPIPE. Any thread; one thread
// at a time per descriptor.
#pragma once

#include <cstddef>
#include <limits>

#include "platform/UniqueFd.h"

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

// SendAll on a Unix socket, with the descriptor `passed` going along with
// the first byte (the receiver gets its own copy of it).
bool SendAllPassing(int fd, int passed, const void* first, size_t firstLength,
                    const void* second = nullptr, size_t secondLength = 0,
                    double deadline = kNoDeadline);

// ReceiveAll on a Unix socket that also takes a descriptor sent along with
// these bytes into `passed` (null when none came). Any further descriptors
// are closed at once: one message carries at most one.
bool ReceiveAllTaking(int fd, void* buffer, size_t length, UniqueFd* passed,
                      double deadline = kNoDeadline);

}  // namespace zelvo::platform
