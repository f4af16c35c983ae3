// USB device arrivals and removals, as the adb bridge needs them to list
// devices again soon after a change. Linux: a udev monitor for
// usb/usb_device events. Windows: a hidden window registered for USB device
// interface notifications (WM_DEVICECHANGE).
#pragma once

#include <memory>

namespace zelvo::platform {

class UsbMonitor {
 public:
  enum class Change { kNone = 0, kArrived = 1, kRemoved = 2 };

  // Null when the system's notifications cannot be had (a container without
  // udev; a window that cannot be made): the caller then goes by its own
  // polling alone. The thread that opens the monitor is its owner.
  static std::unique_ptr<UsbMonitor> Open();
  virtual ~UsbMonitor() = default;

  // The owner's thread. Takes every event waiting, without blocking, and
  // gives the last arrival or removal among them (kNone when there was none).
  virtual Change TakePending() = 0;
};

}  // namespace zelvo::platform
