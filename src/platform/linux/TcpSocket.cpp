#include "platform/TcpSocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zelvo::platform {

std::unique_ptr<TcpSocket> TcpSocket::Create(int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) close(fd_);
}

bool TcpSocket::SetNoDelay() {
  int one = 1;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) return true;
  lastError_ = errno;
  return false;
}

bool TcpSocket::SetNonBlocking() {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0 && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) return true;
  lastError_ = errno;
  return false;
}

TcpSocket::ConnectResult TcpSocket::Connect(const SocketAddress* peer, size_t length) {
  if (connect(fd_, peer, static_cast<socklen_t>(length)) == 0) return ConnectResult::kConnected;
  lastError_ = errno;
  return errno == EINPROGRESS || errno == EWOULDBLOCK ? ConnectResult::kInProgress
                                                      : ConnectResult::kFailed;
}

namespace {
int Wait(int fd, short events, int timeoutMs, int* error) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    // POLLERR and POLLHUP are reported whatever events were asked for, so 1 means that something
    // happened, not that the next call will succeed.
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}
}  // namespace

int TcpSocket::WaitReadable(int timeoutMs) {
  return Wait(fd_, POLLIN, timeoutMs, &lastError_);
}
int TcpSocket::WaitWritable(int timeoutMs) {
  return Wait(fd_, POLLOUT, timeoutMs, &lastError_);
}

int TcpSocket::PendingError() {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the caller must keep the value. -1 means the query itself
  // failed.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    lastError_ = errno;
    return -1;
  }
  return err;
}

long TcpSocket::Receive(void* buffer, size_t length) {
  for (;;) {
    ssize_t n = recv(fd_, buffer, length, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    lastError_ = errno;
    return -1;
  }
}

TcpSocket::SendResult TcpSocket::Send(const void* bytes, size_t length, size_t* sent) {
  for (;;) {
    ssize_t n = send(fd_, bytes, length, MSG_NOSIGNAL);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return SendResult::kSent;
    }
    if (errno == EINTR) continue;
    lastError_ = errno;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::kWouldBlock : SendResult::kFailed;
  }
}

void TcpSocket::Shutdown() {
  shutdown(fd_, SHUT_RDWR);
}

}  // namespace zelvo::platform
