/*
 * Moves whole byte counts over a stream socket by looping on recv and sendmsg, which may each
 * transfer less than asked.
 */
#include "platform/StreamIo.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

namespace zelvo::platform {

bool ReceiveAll(int fd, void* buffer, size_t length) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t got = recv(fd, at, length, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed early; bytes already received stay in the buffer.
    if (got <= 0) return false;
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool SendAll(int fd, const void* first, size_t firstLength, const void* second,
             size_t secondLength) {
  // The casts only satisfy iovec's non-const pointer; sendmsg just reads the bytes.
  iovec pieces[2] = {{const_cast<void*>(first), firstLength},
                     {const_cast<void*>(second), secondLength}};
  iovec* next = pieces;
  int count = secondLength == 0 ? 1 : 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    // With pieces of 4 and 10 bytes and 6 sent, the first is dropped and the second resumes at
    // offset 2 with 8 left.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

}  // namespace zelvo::platform
