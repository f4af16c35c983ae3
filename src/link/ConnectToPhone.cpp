// PhoneLink::ConnectToPhone: the route to a claimed phone and the transport
// that carries it.
#include <cstring>

#include "link/PhoneLink.h"
#include "link/TcpTransport.h"
#include "link/UsbmuxTransport.h"
#include "platform/Clock.h"

namespace zelvo::link {

bool PhoneLink::ConnectToPhone(const PhoneId& id, bool preferUsb) {
  PhoneDirectory& directory = PhoneDirectory::Instance();
  auto changed = ChangedNotifier();
  linkIsUsb_.store(false, std::memory_order_release);
  platform::SocketAddressStorage address{};  // family 0: none
  uint32_t handle = 0;
  bool viaUsbmux = false;
  PhoneState before = PhoneState::Idle;
  {
    std::lock_guard<std::mutex> lock(directory.Lock());
    PhoneEntry* e = nullptr;
    for (PhoneEntry& candidate : directory.Entries()) {
      if (candidate.id == id &&
          (candidate.state == PhoneState::Idle || candidate.state == PhoneState::LinkFailed)) {
        e = &candidate;
        break;
      }
    }
    if (e == nullptr) return false;
    // Claimed before any transport starts: the link's own reports (Live,
    // LinkFailed, Idle), which may come at once, then always land after it.
    before = e->state;
    e->state = PhoneState::Claimed;
    e->linkStartedAt = platform::MonotonicSeconds();
    if (e->wifiAddress4.sin_family != 0) {
      std::memcpy(&address, &e->wifiAddress4, sizeof e->wifiAddress4);
    } else if (e->wifiAddress6.sin6_family != 0) {
      std::memcpy(&address, &e->wifiAddress6, sizeof e->wifiAddress6);
    }
    bool usbRoute = e->usbHandle != 0 || e->adbAddress.sin_family != 0;
    if (e->usbScore < e->wifiScore && address.ss_family != 0 && !(preferUsb && usbRoute)) {
      // Wi-Fi has the better record.
    } else if (e->usbHandle != 0) {
      handle = e->usbHandle;
      viaUsbmux = true;
      linkIsUsb_.store(true, std::memory_order_release);
    } else if (e->netHandle != 0) {
      handle = e->netHandle;
      viaUsbmux = true;
    } else if (e->adbAddress.sin_family != 0) {
      address = {};
      std::memcpy(&address, &e->adbAddress, sizeof e->adbAddress);
      linkIsUsb_.store(true, std::memory_order_release);
    }
    // A Wi-Fi link answers for its address; the adb forward's loopback
    // address and usbmuxd are nobody's.
    e->linkAddress =
        viaUsbmux || linkIsUsb_.load(std::memory_order_acquire)
            ? HostAddress{}
            : HostAddress::Of(reinterpret_cast<const platform::SocketAddress*>(&address));
  }

  // No transport was started: the entry is as it was before the claim.
  auto unclaim = [&] {
    std::lock_guard<std::mutex> lock(directory.Lock());
    PhoneEntry* e = directory.Find(id);
    if (e != nullptr && e->state == PhoneState::Claimed) e->state = before;
  };
  auto started = [&] {
    directory.Purge(changed);
    return true;
  };

  if (viaUsbmux) {
    bool connected = false;
    {
      std::lock_guard<std::mutex> link(linkLock_);
      DestroyUsbmuxTransport();
      // Known before its thread starts, so its hello finds it.
      connected = ConnectUsbmuxDevice(
                      this, handle, id,
                      [this](const auto& t) {
                        std::lock_guard<std::mutex> lock(activeLock_);
                        usbmux_ = t;
                      },
                      kHelloTimeoutSeconds) != nullptr;
    }
    if (connected) return started();
    {
      std::lock_guard<std::mutex> lock(directory.Lock());
      // On to Wi-Fi, which answers for its address.
      if (PhoneEntry* e = directory.Find(id)) {
        e->linkAddress =
            HostAddress::Of(reinterpret_cast<const platform::SocketAddress*>(&address));
      }
      for (PhoneEntry& e : directory.Entries()) {
        if (e.netHandle == handle || e.usbHandle == handle) {
          e.usbScore -= 1;
          break;
        }
      }
    }
    if (address.ss_family == 0) directory.Purge(changed);
    linkIsUsb_.store(false, std::memory_order_release);
  }

  if (address.ss_family == 0) {
    unclaim();
    return false;
  }
  bool connecting;
  {
    std::lock_guard<std::mutex> link(linkLock_);
    DestroyTcpTransport();
    auto tcp = std::make_shared<TcpTransport>(this);
    tcp->receiveTimeout = 10.0;
    tcp->helloTimeout = kHelloTimeoutSeconds;
    tcp->SetId(id);
    {
      // Known before its thread starts, so its hello finds it.
      std::lock_guard<std::mutex> lock(activeLock_);
      tcp_ = tcp;
    }
    connecting = tcp->Connect(reinterpret_cast<const platform::SocketAddress*>(&address));
  }
  if (!connecting) {
    unclaim();
    directory.SetState(id, PhoneState::LinkFailed, changed);
    return false;
  }
  return started();
}

}  // namespace zelvo::link
