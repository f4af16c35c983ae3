/*
 * Runs one TCP link on a thread of its own, which connects, receives and reports the outcome to
 * the listener. Connect only starts that thread, while Send may be called from other threads. The
 * flag running_ asks the thread to finish, and sendLock_ keeps the socket from being released
 * during a send. Stopping suppresses the final report.
 */
#include "link/TcpTransport.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "link/MessageFramer.h"
#include "platform/Clock.h"
#include "trail/ErrorTrail.h"

namespace zelvo::link {
namespace {
constexpr int kConnectWaitMs = 4000;
constexpr int kReceiveTurnMs = 100;
constexpr int kSendWaitMs = 4000;
}  // namespace

TcpTransport::TcpTransport(LinkListener* listener) : Transport(listener) {}

TcpTransport::~TcpTransport() {
  Stop();
}

bool TcpTransport::Connect(const platform::SocketAddress* peer, const PhoneId* id) {
  if (id != nullptr) SetId(*id);
  std::lock_guard<std::mutex> lock(sendLock_);
  // A finished link has released its socket but its thread is still joinable, so Stop must run
  // before Connect can succeed again.
  if (socket_ || thread_.joinable() || peer == nullptr) return false;
  auto s = platform::TcpSocket::Create(peer->sa_family);
  if (!s) return false;
  if (!s->SetNoDelay() || !s->SetNonBlocking()) {
    trail::Record(trail::site::kSocketOptions);
    return false;
  }
  peerLength_ = peer->sa_family == platform::kFamilyIPv4 ? sizeof(platform::SocketAddress4)
                                                         : sizeof(platform::SocketAddress6);
  // The thread connects after this call may have returned, so it needs its own copy of the
  // address.
  std::memcpy(&peer_, peer, peerLength_);
  socket_ = std::move(s);
  // Set before the thread starts, because the receive loop would take a false flag as a request to
  // stop.
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&TcpTransport::ConnectionThread, this);
  } catch (const std::system_error&) {
    // No thread: the transport stays closed and reports nothing.
    running_.store(false, std::memory_order_release);
    socket_.reset();
    return false;
  }
  return true;
}

void TcpTransport::ConnectionThread() {
  bool connected = false;
  auto result =
      socket_->Connect(reinterpret_cast<const platform::SocketAddress*>(&peer_), peerLength_);
  if (result == platform::TcpSocket::ConnectResult::kConnected) {
    connected = true;
  } else if (result == platform::TcpSocket::ConnectResult::kInProgress) {
    // A refused connection also makes the socket writable; only the pending error tells it from
    // success.
    connected = socket_->WaitWritable(kConnectWaitMs) == 1 && socket_->PendingError() == 0;
  }
  bool ok = connected && ReceiveLoop();
  // No lock is held during the report, so the listener may call Send. A peer that closes or falls
  // silent counts as ended, while a failed connect, wait or framing counts as failed.
  if (running_.load(std::memory_order_acquire) && listener() != nullptr) {
    if (ok) {
      listener()->Ended(*this);
    } else {
      listener()->Failed(*this);
    }
  }
  std::lock_guard<std::mutex> lock(sendLock_);
  socket_.reset();
  running_.store(false, std::memory_order_release);
}

bool TcpTransport::ReceiveLoop() {
  MessageFramer framer;
  double lastMessage = platform::MonotonicSeconds();
  for (;;) {
    if (!running_.load(std::memory_order_acquire)) return true;
    // Only complete messages restart this clock; a trickle of partial data does not keep the link
    // alive.
    if (receiveTimeout > 0 && platform::MonotonicSeconds() - lastMessage > receiveTimeout) {
      return true;
    }
    uint8_t* at = nullptr;
    uint32_t count = 0;
    if (!framer.NextRead(&at, &count)) {
      framer.RecordOverLong(trail::site::kTcpOverLong);
      return false;
    }
    int ready = socket_->WaitReadable(kReceiveTurnMs);
    if (ready < 0) {
      char error[16];
      std::snprintf(error, sizeof error, "%d", socket_->LastError());
      trail::Record(trail::site::kReceiveWaitFailed, error);
      return false;
    }
    // The short wait brings the loop back to the stop and timeout checks about every 100 ms.
    if (ready == 0) continue;
    long n = socket_->Receive(at, count);
    if (n <= 0) return true;
    // The flag is read again so that a message completed after Stop is not delivered.
    if (framer.Received(static_cast<uint32_t>(n)) && running_.load(std::memory_order_acquire)) {
      framer.Deliver(listener(), *this);
      lastMessage = platform::MonotonicSeconds();
    }
  }
}

bool TcpTransport::Send(const void* bytes, int32_t length) {
  // Held for the whole message, so that messages from two threads cannot interleave in the stream.
  std::lock_guard<std::mutex> lock(sendLock_);
  if (!socket_ || !running_.load(std::memory_order_acquire)) return false;
  if (length <= 0) return true;
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    if (!running_.load(std::memory_order_acquire)) return true;
    size_t sent = 0;
    switch (socket_->Send(at, left, &sent)) {
      case platform::TcpSocket::SendResult::kWouldBlock:
        // The limit applies to each wait, not to the whole message. Giving up here can leave part
        // of the message already sent.
        if (socket_->WaitWritable(kSendWaitMs) != 1) return false;
        continue;
      case platform::TcpSocket::SendResult::kFailed:
        return false;
      case platform::TcpSocket::SendResult::kSent:
        break;
    }
    if (sent == 0) {
      trail::Record(trail::site::kSendStalled);
      platform::SleepMs(10);
      continue;
    }
    // After 600 of 1000 bytes, the next turn offers the remaining 400.
    at += sent;
    left -= sent;
  }
  return true;
}

void TcpTransport::CloseSocket() {
  std::lock_guard<std::mutex> lock(sendLock_);
  // The socket object stays in place because the connection thread still uses it and releases it
  // itself.
  if (socket_) socket_->Shutdown();
}

// Joining can take as long as a pending connect or a running listener call, so the caller must
// hold no lock the listener needs. On the connection thread itself only the flag is cleared, since
// a thread cannot join itself.
void TcpTransport::Stop() {
  running_.store(false, std::memory_order_release);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace zelvo::link
