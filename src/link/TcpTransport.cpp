/*
 * Runs one TCP connection from connect to close on a thread of its own. Connect stores the peer
 * and starts the thread, which waits for the connection, cuts the byte stream into messages by
 * their header length and passes them to the listener. running_ is the stop signal that both loops
 * poll, and clearing it also silences the final report. sendLock_ keeps each outgoing message
 * whole and protects the socket from being freed during a send. After a connection ends, Stop must
 * join the thread before Connect can be used again.
 */
#include "link/TcpTransport.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "link/WireFormat.h"
#include "platform/Clock.h"
#include "trail/ErrorTrail.h"

namespace zelvo::link {
namespace {
constexpr int kConnectWaitMs = 4000;
// Bounds how long an idle receive loop takes to notice a stop or a timeout.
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
  // A thread that has finished by itself stays joinable until Stop joins it, so a used transport
  // is refused here until then.
  if (socket_ || thread_.joinable() || peer == nullptr) return false;
  auto s = platform::TcpSocket::Create(peer->sa_family);
  if (!s) return false;
  if (!s->SetNoDelay() || !s->SetNonBlocking()) {
    trail::Record("so", 92);
    return false;
  }
  // Any family but IPv4 is copied at the IPv6 size. The copy lets the caller's address go once
  // Connect returns.
  peerLength_ = peer->sa_family == platform::kFamilyIPv4 ? sizeof(platform::SocketAddress4)
                                                         : sizeof(platform::SocketAddress6);
  std::memcpy(&peer_, peer, peerLength_);
  socket_ = std::move(s);
  // Set before the thread starts, or its receive loop could see false and leave at once.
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
    // Writable only means that the attempt is over; the pending error tells whether it succeeded.
    // A stop does not cut this wait short, so Stop can block for up to 4 seconds here.
    connected = socket_->WaitWritable(kConnectWaitMs) == 1 && socket_->PendingError() == 0;
  }
  bool ok = connected && ReceiveLoop();
  // A stopped transport reports neither outcome. The listener is called before sendLock_ is taken,
  // because a Send from inside it would otherwise deadlock.
  if (running_.load(std::memory_order_acquire) && listener() != nullptr) {
    if (ok) {
      listener()->Ended(*this);
    } else {
      listener()->Failed(*this);
    }
  }
  // Waits for a send in progress, which is still using the socket.
  std::lock_guard<std::mutex> lock(sendLock_);
  socket_.reset();
  running_.store(false, std::memory_order_release);
}

bool TcpTransport::ReceiveLoop() {
  // Not zero-filled: only the pages that messages reach are ever touched, so
  // a link's buffer costs what its largest message needs, not 4 MB each time.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessageLength);
  uint32_t got = 0;
  bool first = true;
  double lastMessage = platform::MonotonicSeconds();
  for (;;) {
    if (!running_.load(std::memory_order_acquire)) return true;
    // Only complete messages move lastMessage, so a peer that trickles in part of one still times
    // out.
    if (receiveTimeout > 0 && platform::MonotonicSeconds() - lastMessage > receiveTimeout) {
      return true;
    }
    // Reads never go past the current message. For a length of 20, the first 4 bytes are read, in
    // pieces if need be, then the other 16, so nothing is left over to carry into the next
    // message.
    uint32_t wanted = got < 4 ? 4 : HeaderLength(buffer.get());
    // Checked before the body is read, which keeps every write inside the buffer.
    if (wanted > static_cast<uint32_t>(kMaxMessageLength)) {
      char code[64];
      std::snprintf(code, sizeof code, "so.%d.%d", static_cast<int>(wanted),
                    static_cast<int>(HeaderType(buffer.get())));
      trail::Record(code, 196);
      return false;
    }
    if (wanted < 4) wanted = 4;  // a header of length 0..4 is a 4-byte message
    int ready = socket_->WaitReadable(kReceiveTurnMs);
    if (ready < 0) {
      char code[32];
      std::snprintf(code, sizeof code, "so.%d", socket_->LastError());
      trail::Record(code, 214);
      return false;
    }
    if (ready == 0) continue;
    long n = socket_->Receive(buffer.get() + got, wanted - got);
    // A close by the peer and a failed receive both count as a normal end, reported through Ended.
    if (n <= 0) return true;
    got += static_cast<uint32_t>(n);
    if (got >= 4 && got >= HeaderLength(buffer.get()) && running_.load(std::memory_order_acquire)) {
      if (listener() != nullptr) {
        if (first) listener()->FirstMessage(*this);
        listener()->Message(*this, buffer.get(), static_cast<int32_t>(got));
      }
      first = false;
      got = 0;
      // Taken after the listener returns, so time spent handling a message does not count towards
      // the timeout.
      lastMessage = platform::MonotonicSeconds();
    }
  }
}

bool TcpTransport::Send(const void* bytes, int32_t length) {
  // Held for the whole message, waits included, so other senders queue behind it.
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
        // The limit applies to each wait, so a slow peer that keeps taking bytes can stretch one
        // message well beyond 4 seconds.
        if (socket_->WaitWritable(kSendWaitMs) != 1) return false;
        continue;
      case platform::TcpSocket::SendResult::kFailed:
        return false;
      case platform::TcpSocket::SendResult::kSent:
        break;
    }
    if (sent == 0) {
      trail::Record("so", 155);
      // The pause keeps a socket that accepts nothing from spinning this loop.
      platform::SleepMs(10);
      continue;
    }
    at += sent;
    left -= sent;
  }
  return true;
}

void TcpTransport::CloseSocket() {
  std::lock_guard<std::mutex> lock(sendLock_);
  // Only shuts the connection down: the receive thread may be using the object and frees it
  // itself. running_ stays set, so the end is still reported.
  if (socket_) socket_->Shutdown();
}

void TcpTransport::Stop() {
  running_.store(false, std::memory_order_release);
  // A thread cannot join itself, hence the id check. A second call finds nothing to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace zelvo::link
