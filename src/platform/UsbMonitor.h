// USB device arrivals and removals, from a udev monitor for usb/usb_device
// events. Used by the adb bridge to list devices again soon after a change.
#pragma once

#include <memory>

struct udev;
struct udev_monitor;

namespace zelvo::platform {

class UsbMonitor {
 public:
  enum class Change { kNone = 0, kArrived = 1, kRemoved = 2 };

  // Null when udev cannot be reached (a container without it): the caller
  // then goes by its own polling alone.
  static std::unique_ptr<UsbMonitor> Open();
  ~UsbMonitor();
  UsbMonitor(const UsbMonitor&) = delete;
  UsbMonitor& operator=(const UsbMonitor&) = delete;

  // The owner's thread. Takes every event waiting, without blocking, and
  // gives the last arrival or removal among them (kNone when there was none).
  Change TakePending();

 private:
  struct UdevDeleter {
    void operator()(udev* u) const;
  };
  struct MonitorDeleter {
    void operator()(udev_monitor* m) const;
  };
  UsbMonitor(std::unique_ptr<udev, UdevDeleter> context,
             std::unique_ptr<udev_monitor, MonitorDeleter> monitor);

  std::unique_ptr<udev, UdevDeleter> udev_;
  std::unique_ptr<udev_monitor, MonitorDeleter> monitor_;  // released before udev_
};

}  // namespace zelvo::platform
