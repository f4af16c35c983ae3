/*
 * Listens for USB devices coming and going through a libudev monitor and reduces the queued events
 * to one answer. Open builds the filtered, non-blocking monitor, or returns null if a step fails;
 * TakePending then empties the queue on each call without waiting.
 */
#include "platform/UsbMonitor.h"

#include <fcntl.h>
#include <libudev.h>

#include <cstring>

namespace zelvo::platform {
namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
};
struct MonitorDeleter {
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
struct DeviceDeleter {
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

class UdevUsbMonitor final : public UsbMonitor {
 public:
  UdevUsbMonitor(std::unique_ptr<udev, UdevDeleter> context,
                 std::unique_ptr<udev_monitor, MonitorDeleter> monitor)
      : udev_(std::move(context)), monitor_(std::move(monitor)) {}

  // The newest arrival or removal wins: add then remove gives kRemoved, remove then add gives
  // kArrived. Other actions are consumed without changing the result, and an empty queue gives
  // kNone.
  Change TakePending() override {
    Change last = Change::kNone;
    for (;;) {
      std::unique_ptr<udev_device, DeviceDeleter> device(
          udev_monitor_receive_device(monitor_.get()));
      if (!device) return last;
      const char* action = udev_device_get_action(device.get());
      if (action == nullptr) continue;
      if (std::strcmp(action, "add") == 0) {
        last = Change::kArrived;
      } else if (std::strcmp(action, "remove") == 0) {
        last = Change::kRemoved;
      }
    }
  }

 private:
  std::unique_ptr<udev, UdevDeleter> udev_;
  std::unique_ptr<udev_monitor, MonitorDeleter> monitor_;  // released before udev_
};

}  // namespace

std::unique_ptr<UsbMonitor> UsbMonitor::Open() {
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return nullptr;
  // Events as udev announces them, once its rules have run for the device.
  std::unique_ptr<udev_monitor, MonitorDeleter> monitor(
      udev_monitor_new_from_netlink(context.get(), "udev"));
  if (!monitor) return nullptr;
  // The usb_device type leaves out a device's interfaces, which udev announces separately, so one
  // plugged device is not seen several times. The filter is set before receiving starts so that it
  // covers the first event too.
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0) {
    return nullptr;
  }
  int fd = udev_monitor_get_fd(monitor.get());
  if (fd < 0) return nullptr;
  // Taking events must never wait.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
  return std::make_unique<UdevUsbMonitor>(std::move(context), std::move(monitor));
}

}  // namespace zelvo::platform
