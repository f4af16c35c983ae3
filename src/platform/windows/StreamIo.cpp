#include "platform/StreamIo.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "platform/Clock.h"
#include "platform/windows/SystemAddress.h"

namespace zelvo::platform {
namespace {

// Waits until `fd` is ready (to read, or with `write` to write) or the
// deadline passes; false on time-out or failure. Without a deadline it
// waits as long as it takes. Winsock has no per-call non-blocking flag, so a
// transfer with a deadline first waits here and then finds its bytes ready.
bool WaitReady(SOCKET s, bool write, double deadline) {
  timeval limit{};
  timeval* wait = nullptr;
  if (!std::isinf(deadline)) {
    double left = deadline - MonotonicSeconds();
    if (left <= 0) return false;
    long ms = static_cast<long>(std::ceil(left * 1000.0));
    limit = timeval{ms / 1000, (ms % 1000) * 1000};
    wait = &limit;
  }
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  // Ready, or an error that the next transfer reports.
  return select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, wait) > 0;
}

int Chunk(size_t length) {
  return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

// Sends one piece whole.
bool SendPiece(SOCKET s, const uint8_t* at, size_t length, double deadline) {
  while (length > 0) {
    if (!std::isinf(deadline) && !WaitReady(s, true, deadline)) return false;
    int sent = send(s, reinterpret_cast<const char*>(at), Chunk(length), 0);
    if (sent == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK && WaitReady(s, true, deadline)) continue;
      return false;
    }
    at += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

bool ReceiveAll(int fd, void* buffer, size_t length, double deadline) {
  SOCKET s = ToSocket(fd);
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    if (!std::isinf(deadline) && !WaitReady(s, false, deadline)) return false;
    int got = recv(s, reinterpret_cast<char*>(at), Chunk(length), 0);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!WaitReady(s, false, deadline)) return false;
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
  SOCKET s = ToSocket(fd);
  return SendPiece(s, static_cast<const uint8_t*>(first), firstLength, deadline) &&
         (secondLength == 0 ||
          SendPiece(s, static_cast<const uint8_t*>(second), secondLength, deadline));
}

}  // namespace zelvo::platform
