#include "platform/TcpSocket.h"

#include <climits>

#include "platform/windows/SystemAddress.h"

namespace zelvo::platform {
namespace {

int SocketLength(size_t length) {
  return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

// select on one socket. A failed non-blocking connect shows in the
// exception set, not the write set: `exceptions` takes it as ready, so the
// caller learns the failure from PendingError at once instead of waiting out
// its time.
int Wait(int fd, bool write, int timeoutMs, int* error) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(ToSocket(fd), &ready);
  FD_SET(ToSocket(fd), &failed);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr, write ? &failed : nullptr,
                 timeoutMs < 0 ? nullptr : &limit);
  if (r > 0) return 1;
  if (r == 0) return 0;
  *error = WSAGetLastError();
  return -1;
}

}  // namespace

std::unique_ptr<TcpSocket> TcpSocket::Create(int family) {
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  // Not handed down to child processes (adb), as CLOEXEC does on Linux.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return std::unique_ptr<TcpSocket>(new TcpSocket(FromSocket(s)));
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) closesocket(ToSocket(fd_));
}

bool TcpSocket::SetNoDelay() {
  BOOL one = TRUE;
  if (setsockopt(ToSocket(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one) == 0) {
    return true;
  }
  lastError_ = WSAGetLastError();
  return false;
}

bool TcpSocket::SetNonBlocking() {
  u_long on = 1;
  if (ioctlsocket(ToSocket(fd_), FIONBIO, &on) == 0) return true;
  lastError_ = WSAGetLastError();
  return false;
}

TcpSocket::ConnectResult TcpSocket::Connect(const SocketAddress* peer, size_t length) {
  if (connect(ToSocket(fd_), ToSystem(peer), SocketLength(length)) == 0) {
    return ConnectResult::kConnected;
  }
  lastError_ = WSAGetLastError();
  // A non-blocking connect under way says WSAEWOULDBLOCK on Windows.
  return lastError_ == WSAEWOULDBLOCK || lastError_ == WSAEINPROGRESS ? ConnectResult::kInProgress
                                                                      : ConnectResult::kFailed;
}

int TcpSocket::WaitReadable(int timeoutMs) {
  return Wait(fd_, false, timeoutMs, &lastError_);
}

int TcpSocket::WaitWritable(int timeoutMs) {
  return Wait(fd_, true, timeoutMs, &lastError_);
}

int TcpSocket::PendingError() {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(ToSocket(fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    lastError_ = WSAGetLastError();
    return -1;
  }
  return err;
}

long TcpSocket::Receive(void* buffer, size_t length) {
  int n = recv(ToSocket(fd_), static_cast<char*>(buffer), SocketLength(length), 0);
  if (n >= 0) return n;
  lastError_ = WSAGetLastError();
  return -1;
}

TcpSocket::SendResult TcpSocket::Send(const void* bytes, size_t length, size_t* sent) {
  // Winsock raises no signal for a broken connection: no flag is needed.
  int n = send(ToSocket(fd_), static_cast<const char*>(bytes), SocketLength(length), 0);
  if (n >= 0) {
    *sent = static_cast<size_t>(n);
    return SendResult::kSent;
  }
  lastError_ = WSAGetLastError();
  return lastError_ == WSAEWOULDBLOCK ? SendResult::kWouldBlock : SendResult::kFailed;
}

void TcpSocket::Shutdown() {
  shutdown(ToSocket(fd_), SD_BOTH);
}

}  // namespace zelvo::platform
