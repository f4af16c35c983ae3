#include "link/UsbmuxTransport.h"

#include <usbmuxd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "link/MessageFramer.h"
#include "link/WireFormat.h"
#include "platform/Clock.h"

namespace zelvo::link {
namespace {
constexpr unsigned int kReceiveTurnMs = 100;
}  // namespace

UsbmuxTransport::UsbmuxTransport(LinkListener* listener) : Transport(listener) {}

UsbmuxTransport::~UsbmuxTransport() {
  Stop();
}

bool UsbmuxTransport::Start(int connection, const PhoneId& id) {
  // Written only when it differs: the owner may already read it.
  if (!(Id() == id)) SetId(id);
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (thread_.joinable() || connection_ >= 0 || connection < 0) {
      if (connection >= 0 && connection != connection_) usbmuxd_disconnect(connection);
      return false;
    }
    connection_ = connection;
  }
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&UsbmuxTransport::ReceiveLoop, this);
  } catch (const std::system_error&) {
    // No thread: the transport stays closed and reports nothing.
    running_.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(sendLock_);
    Disconnect();
    return false;
  }
  return true;
}

void UsbmuxTransport::Disconnect() {
  if (connection_ >= 0) usbmuxd_disconnect(connection_);
  connection_ = -1;
}

void UsbmuxTransport::ReceiveLoop() {
  // The connection is only ever closed by this thread (or before it starts),
  // so reading it here needs no lock.
  int connection = -1;
  {
    std::lock_guard<std::mutex> lock(sendLock_);
    connection = connection_;
  }
  try {
    MessageFramer framer;
    double lastMessage = platform::MonotonicSeconds();
    // Reports only while the owner has not stopped the transport.
    auto end = [this] {
      if (running_.load(std::memory_order_acquire) && listener() != nullptr) {
        listener()->Ended(*this);
      }
    };
    while (running_.load(std::memory_order_acquire)) {
      if (platform::MonotonicSeconds() - lastMessage > kReceiveTimeout) {
        end();
        break;
      }
      uint8_t* at = nullptr;
      uint32_t count = 0;
      if (!framer.NextRead(&at, &count)) {
        framer.RecordOverLong(trail::site::kUsbmuxOverLong);
        end();
        break;
      }
      uint32_t received = 0;
      int rc = usbmuxd_recv_timeout(connection, reinterpret_cast<char*>(at), count, &received,
                                    kReceiveTurnMs);
      if (rc == -ECONNRESET) {
        end();  // the phone closed the connection
        break;
      }
      if (rc < 0 && rc != -ETIMEDOUT && rc != -EAGAIN && rc != -EINTR) {
        // Nothing this turn, and the socket says so at once: keep the turn's
        // pace until the time-out ends the link.
        platform::SleepMs(static_cast<int>(kReceiveTurnMs));
      }
      if (rc < 0 || received == 0) continue;
      if (framer.Received(received) && running_.load(std::memory_order_acquire)) {
        framer.Deliver(listener(), *this);
        lastMessage = platform::MonotonicSeconds();
      }
    }
  } catch (const std::bad_alloc&) {
    // No receive buffer: the link ends without a report.
  }
  std::lock_guard<std::mutex> lock(sendLock_);
  Disconnect();
  running_.store(false, std::memory_order_release);
}

bool UsbmuxTransport::Send(const void* bytes, int32_t length) {
  std::lock_guard<std::mutex> lock(sendLock_);
  if (connection_ < 0) return false;
  if (length <= 0) return true;
  const char* at = static_cast<const char*>(bytes);
  uint32_t left = static_cast<uint32_t>(length);
  while (left > 0) {
    uint32_t sent = 0;
    if (usbmuxd_send(connection_, at, left, &sent) != 0) return false;
    // libusbmuxd sends once; a short send goes on with the rest, so the
    // message still leaves whole and before any other.
    if (sent == 0) return false;
    at += sent;
    left -= sent;
  }
  return true;
}

void UsbmuxTransport::Stop() {
  running_.store(false, std::memory_order_release);
  if (thread_.joinable()) {
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return;
  }
  // Never started: the connection is still ours to close.
  std::lock_guard<std::mutex> lock(sendLock_);
  Disconnect();
}

std::shared_ptr<Transport> ConnectUsbmuxDevice(
    LinkListener* listener, uint32_t handle, const PhoneId& id,
    const std::function<void(const std::shared_ptr<Transport>&)>& publish) {
  int connection = usbmuxd_connect(handle, kPhonePort);
  if (connection < 0) return nullptr;
  auto transport = std::make_shared<UsbmuxTransport>(listener);
  transport->SetId(id);
  if (publish) publish(transport);
  if (!transport->Start(connection, id)) {
    if (publish) publish(nullptr);
    return nullptr;
  }
  return transport;
}

}  // namespace zelvo::link
