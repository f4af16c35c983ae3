// The phone link over a usbmuxd connection to an iPhone's port 4699: one
// receive thread frames the stream into messages and reports to a listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "link/Transport.h"

namespace zelvo::link {

class UsbmuxTransport : public Transport {
 public:
  explicit UsbmuxTransport(LinkListener* listener);
  // Stops and waits for the receive thread; reports nothing more.
  ~UsbmuxTransport() override;

  // Owner's thread, once: takes `connection` (a socket from usbmuxd_connect)
  // for the phone `id` and starts the receive thread. False when no thread
  // could be started; the connection is closed then.
  bool Start(int connection, const PhoneId& id);

  // Any thread; one whole message at a time. False when there is no
  // connection or libusbmuxd reports an error.
  bool Send(const void* bytes, int32_t length) override;
  // Does nothing: the connection is closed by the receive thread alone.
  void CloseSocket() override {}
  void Stop() override;

  // The receive time-out: no complete message for this long ends the link.
  static constexpr double kReceiveTimeout = 5.0;
  // A connection without the phone's hello this long after it was made
  // fails (reported as Failed); 0 or less: never. Set before Start.
  double helloTimeout = 0.0;

 private:
  void ReceiveLoop();
  // Under sendLock_: closes the connection.
  void Disconnect();

  std::atomic<bool> running_{false};  // owner and receive thread (release/acquire)
  std::mutex sendLock_;               // one whole message at a time; guards connection_
  int connection_ = -1;               // the usbmuxd socket; -1: none
  std::thread thread_;                // started by Start, joined by Stop (owner's thread)
};

// Worker thread: connects through usbmuxd to port 4699 of the device with
// `handle` (a blocking call) and, on success, starts a transport on that
// connection for the phone `id`, reporting to `listener`. Null when the
// connection cannot be made. `publish`, when given, receives the transport
// just before its thread starts (and null again if it cannot start), so that
// the owner knows it by the time its first report arrives.
std::shared_ptr<Transport> ConnectUsbmuxDevice(
    LinkListener* listener, uint32_t handle, const PhoneId& id,
    const std::function<void(const std::shared_ptr<Transport>&)>& publish = {},
    double helloTimeout = 0.0);

}  // namespace zelvo::link
