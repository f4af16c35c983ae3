// A non-blocking TCP socket over IPv4 or IPv6: what the phone link needs of
// the socket layer, with the socket's errno values passed through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/SocketAddress.h"

namespace zelvo::platform {

class TcpSocket {
 public:
  // A stream socket of `family`; null (errno kept) when none can be made.
  static std::unique_ptr<TcpSocket> Create(int family);
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool SetNoDelay();
  bool SetNonBlocking();

  enum class ConnectResult { kConnected, kInProgress, kFailed };
  ConnectResult Connect(const SocketAddress* peer, size_t length);

  // 1 ready, 0 time-out, -1 failure (LastError tells).
  int WaitReadable(int timeoutMs);
  int WaitWritable(int timeoutMs);
  // The socket's pending error (SO_ERROR); -1 when it cannot be read.
  int PendingError();

  // Bytes read, 0 when the peer closed, -1 on error.
  long Receive(void* buffer, size_t length);
  enum class SendResult { kSent, kWouldBlock, kFailed };
  // On kSent, `sent` holds the bytes taken (possibly 0).
  SendResult Send(const void* bytes, size_t length, size_t* sent);

  // Ends both directions at once; the descriptor stays until destruction.
  void Shutdown();

  // The errno of the last failed call.
  int LastError() const { return lastError_; }

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}
  int fd_;
  int lastError_ = 0;
};

}  // namespace zelvo::platform
