// Follows usbmuxd's device events, probes each new device on its port 4699
// for the phone's announcement and reports identified phones. One per
// process, run by engine 0 from its construction to its destruction. It sits
// beside the adb bridge: the two are where phones on USB are found (iPhones
// through usbmuxd, Android phones through adb); the links they lead to are
// src/link/'s transports.
#pragma once

#include <usbmuxd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "link/PhoneSinks.h"
#include "link/WireFormat.h"

namespace zelvo::discovery {

class UsbmuxWatcher {
 public:
  UsbmuxWatcher() = default;
  // Stops the watcher.
  ~UsbmuxWatcher();
  UsbmuxWatcher(const UsbmuxWatcher&) = delete;
  UsbmuxWatcher& operator=(const UsbmuxWatcher&) = delete;

  // Engine 0's constructing thread: reports go to `sink` (may be null) and
  // the watcher thread starts (once). With USBMUXD_SOCKET_ADDRESS set,
  // libusbmuxd is told to poll for the daemon instead of watching
  // /var/run/usbmuxd appear, which is the only way it reconnects to another
  // socket.
  void Start(link::UsbmuxPhoneSink* sink);
  // Engine 0's worker or host thread: the sink becomes `sink`; with one,
  // every identified device is reported to it again. Once this returns, the
  // old sink is called no more.
  void SetSinkAndAnnounce(link::UsbmuxPhoneSink* sink);
  // Ends the watcher thread and with it the event subscription (and
  // libusbmuxd's event thread): within one 100 ms pause plus a probe under way.
  void Stop();

  // What usbmuxd tells the watcher, each applied as the watcher thread and
  // libusbmuxd's event thread apply it (public so that it can be exercised
  // without a daemon).
  // libusbmuxd's event thread: a device was added (kept once per handle) or
  // removed (forgotten, and its handle queued for DeviceRemoved); every other
  // event is ignored.
  void HandleEvent(const usbmuxd_event_t& event);
  // Watcher thread: the probe of device `handle` ended with libusbmuxd's
  // `result` and `received` bytes in `reply`; the reply becomes the device's
  // announcement when the call succeeded with all 280 bytes. Returns the
  // PhoneId to report the device with (zero: not to be reported), or nothing
  // when the device was removed meanwhile.
  std::optional<link::PhoneId> ProbeDone(
      uint32_t handle, int result, uint32_t received,
      const std::array<uint8_t, link::kAnnouncementLength>& reply);

 private:
  struct Record {
    usbmuxd_device_info_t device{};
    double lastProbe = 0.0;  // MonotonicSeconds; 0.0: never probed
    std::array<uint8_t, link::kAnnouncementLength> announcement{};
    // The announcement names a kind: the phone answered.
    bool Identified() const { return link::GetU16(announcement.data() + 20) != 0; }
  };

  // libusbmuxd's event thread (and the thread that cancels the subscription).
  static void OnEvent(const usbmuxd_event_t* event, void* watcher);
  void ThreadMain();
  // Watcher thread: the steps of its cycle.
  void ProbePass();
  void RemovalPass();
  void Report(const link::PhoneId& id, const usbmuxd_device_info_t& device);

  // Guards sink_, and is held while the sink is called so that none is
  // called after SetSinkAndAnnounce has replaced it. Taken before lock_.
  std::mutex sinkLock_;
  link::UsbmuxPhoneSink* sink_ = nullptr;  // not owned
  // The watcher lock: records_ and removed_, against the event thread.
  std::mutex lock_;
  std::vector<Record> records_;       // in order of arrival
  std::vector<uint32_t> removed_;     // handles not yet reported
  std::atomic<bool> running_{false};  // set by Start, cleared by Stop (release/acquire)
  std::thread thread_;                // started by Start, joined by Stop
};

}  // namespace zelvo::discovery
