// Blocking socket I/O for the device service: whole reads and writes that
// resume after short transfers and signals, Unix socket set-up, and the
// descriptor handle every socket here lives in. Any thread; each descriptor
// is used by one thread at a time, except Shutdown, which may come from any.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/UniqueFd.h"
#include "platform/UnixSocket.h"

namespace zelvo::devices {

using platform::Fd;
using platform::UniqueFd;

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Once a client's request has begun, all of it must come (and its answer
// be taken) within this many seconds; between requests a connection may
// wait as long as it likes.
inline constexpr double kRequestSeconds = 10.0;

// What a connection's thread tells the server about it (any thread reads).
struct CallActivity {
  // Since when it waits between calls (MonotonicSeconds); 0 in a call.
  std::atomic<double> idleSince{0.0};
  // Calls answered so far.
  std::atomic<uint64_t> answered{0};
};

// Reads exactly `length` bytes; false when the peer closed first or the read failed.
bool ReadAll(int fd, void* buffer, size_t length);
// Writes every byte (no SIGPIPE); false when the connection broke.
bool WriteAll(int fd, const void* bytes, size_t length);
// Both at once: the header and the body of one answer in as few calls as possible.
bool WriteAll2(int fd, const void* first, size_t firstLength, const void* second,
               size_t secondLength);

// Unix socket set-up.
using platform::ConnectUnix;
using platform::ListenUnix;

}  // namespace zelvo::devices
