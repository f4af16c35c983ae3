#include "platform/StreamIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "platform/Clock.h"

namespace zelvo::platform {
namespace {

// With a deadline every transfer is non-blocking and the waiting happens in
// poll, so no single call can outlast the deadline.
int TransferFlags(double deadline) {
  return std::isinf(deadline) ? 0 : MSG_DONTWAIT;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on
// time-out or failure. Without a deadline it waits as long as it takes.
bool WaitReady(int fd, short events, double deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (!std::isinf(deadline)) {
      double left = deadline - MonotonicSeconds();
      if (left <= 0) return false;
      timeoutMs = static_cast<int>(std::ceil(left * 1000.0));
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r > 0) return true;  // ready, or an error the next transfer reports
    if (r < 0 && errno != EINTR) return false;
  }
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

bool ReceiveAll(int fd, void* buffer, size_t length, double deadline) {
  auto* at = static_cast<uint8_t*>(buffer);
  int flags = std::isinf(deadline) ? MSG_WAITALL : TransferFlags(deadline);
  while (length > 0) {
    ssize_t got = recv(fd, at, length, flags);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && WouldBlock(errno)) {
      if (!WaitReady(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (got <= 0) return false;
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool SendAll(int fd, const void* first, size_t firstLength, const void* second, size_t secondLength,
             double deadline) {
  iovec pieces[2] = {{const_cast<void*>(first), firstLength},
                     {const_cast<void*>(second), secondLength}};
  iovec* next = pieces;
  int count = secondLength == 0 ? 1 : 2;
  int flags = MSG_NOSIGNAL | TransferFlags(deadline);
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd, &message, flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    size_t left = static_cast<size_t>(sent);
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
