/*
 * Hands whole-buffer socket reads and writes to the platform's stream routines; the one-buffer
 * write is the two-buffer one with an empty second part.
 */
#include "SocketIo.h"

#include "platform/StreamIo.h"

namespace zelvo::devices {

bool ReadAll(int fd, void* buffer, size_t length) {
  return platform::ReceiveAll(fd, buffer, length);
}

bool WriteAll2(int fd, const void* first, size_t firstLength, const void* second,
               size_t secondLength) {
  return platform::SendAll(fd, first, firstLength, second, secondLength);
}

bool WriteAll(int fd, const void* bytes, size_t length) {
  return WriteAll2(fd, bytes, length, nullptr, 0);
}

}  // namespace zelvo::devices
