// The phone link over one TCP connection: to a phone on Wi-Fi, or to a local
// port that adb forwards to an Android phone. It connects once, on a thread
// of its own that then receives, and reports to its listener.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "link/Transport.h"
#include "platform/SocketAddress.h"
#include "platform/TcpSocket.h"

namespace zelvo::link {

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(LinkListener* listener);
  // Stops and waits for the connection thread; reports nothing more.
  ~TcpTransport() override;

  // Owner's thread. Makes a non-blocking socket and starts the connection
  // thread; the outcome of the connection arrives through the listener.
  // `id`, when given, is copied even when this fails.
  bool Connect(const platform::SocketAddress* peer, const PhoneId* id = nullptr);

  // Any thread: true from Connect until the connection thread has ended
  // (after its last report) or Stop; Send fails once it is false.
  bool Running() const { return running_.load(std::memory_order_acquire); }

  bool Send(const void* bytes, int32_t length) override;
  void CloseSocket() override;
  void Stop() override;

  // A connection with no complete message for longer than this ends; 0 or
  // less: never. Set by the owner before Connect.
  double receiveTimeout = 10.0;

 private:
  void ConnectionThread();
  // Connection thread: true when the link ended normally, false on an error.
  bool ReceiveLoop();

  std::atomic<bool> running_{false};  // owner and connection thread
  std::mutex sendLock_;               // one whole message at a time; guards socket_ changes
  std::unique_ptr<platform::TcpSocket> socket_;  // replaced only under sendLock_
  platform::SocketAddressStorage peer_{};        // set by Connect before the thread starts
  size_t peerLength_ = 0;
  std::thread thread_;  // started by Connect, joined by Stop (owner's thread)
};

}  // namespace zelvo::link
