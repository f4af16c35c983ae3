#include "platform/StreamIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/Clock.h"

namespace zelvo::platform {
namespace {

// With a deadline every transfer is non-blocking and the waiting happens in
// poll, so no single call can outlast the deadline.
int TransferFlags(double deadline) {
  return std::isinf(deadline) ? 0 : MSG_DONTWAIT;
}

// Receives never block inside the call: a thread asleep in recv is woken
// again each time the peer reads what this end sent (the kernel wakes the
// socket's waiters when it frees buffer space), which for a request and its
// reply is once per call for nothing. Waiting in poll for input alone sleeps
// through those wake-ups.
constexpr int kReceiveFlags = MSG_DONTWAIT;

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
  while (length > 0) {
    ssize_t got = recv(fd, at, length, kReceiveFlags);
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
  return SendAllPassing(fd, -1, first, firstLength, second, secondLength, deadline);
}

bool SendAllPassing(int fd, int passed, const void* first, size_t firstLength, const void* second,
                    size_t secondLength, double deadline) {
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
  iovec pieces[2] = {{const_cast<void*>(first), firstLength},
                     {const_cast<void*>(second), secondLength}};
  iovec* next = pieces;
  int count = secondLength == 0 ? 1 : 2;
  int flags = MSG_NOSIGNAL | TransferFlags(deadline);
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    if (passed >= 0) {
      // Only the first sendmsg that sends anything carries it.
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    }
    ssize_t sent = sendmsg(fd, &message, flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    if (sent > 0) passed = -1;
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

bool ReceiveAllTaking(int fd, void* buffer, size_t length, UniqueFd* passed, double deadline) {
  passed->reset();
  auto* at = static_cast<uint8_t*>(buffer);
  int flags = MSG_CMSG_CLOEXEC | kReceiveFlags;
  while (length > 0) {
    // Room for a few descriptors, so that extra ones are seen (and closed)
    // rather than left to truncation.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(4 * sizeof(int))];
    iovec piece{at, length};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &message, flags);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && WouldBlock(errno)) {
      if (!WaitReady(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (got <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (!*passed) {
          passed->reset(Fd(received));
        } else {
          close(received);
        }
      }
    }
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace zelvo::platform
