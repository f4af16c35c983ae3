// How discovery reports phones. Engine 0 implements all three over the
// process-wide phone directory; the calls come on discovery threads.
#pragma once

#include <cstdint>
#include <string>

#include "link/PhoneId.h"
#include "platform/SocketAddress.h"

namespace zelvo::link {

// DNS-SD and multicast discovery.
class NetworkPhoneSink {
 public:
  virtual ~NetworkPhoneSink() = default;
  // `address` is IPv4 or IPv6; `portNetworkOrder` replaces its port.
  virtual void PhoneFound(const PhoneId& id, uint32_t kind, const std::string& name,
                          const platform::SocketAddress* address, uint16_t portNetworkOrder) = 0;
  // A browse that found the phone still knows it (it never said the phone
  // went): it counts as heard from. False when the directory holds no such
  // phone (any more), so the caller may look it up again.
  virtual bool PhoneStillPublished(const PhoneId&) { return true; }
};

// The usbmuxd watcher.
class UsbmuxPhoneSink {
 public:
  virtual ~UsbmuxPhoneSink() = default;
  virtual void DeviceFound(const PhoneId& id, uint32_t handle, bool overUsb,
                           const std::string& name) = 0;
  virtual void DeviceRemoved(uint32_t handle) = 0;
};

// The adb bridge.
class AdbPhoneSink {
 public:
  virtual ~AdbPhoneSink() = default;
  // `localPort` in host byte order: 127.0.0.1:localPort reaches the phone's link.
  virtual void PhoneForwarded(const PhoneId& id, uint32_t kind, const std::string& name,
                              uint16_t localPort) = 0;
  virtual void PhoneLost(const PhoneId& id) = 0;
};

}  // namespace zelvo::link
