#include "platform/UsbMonitor.h"

#include "platform/windows/DesktopWindow.h"
#include "platform/windows/WindowsApi.h"
// clang-format off
#include <dbt.h>
// clang-format on

namespace zelvo::platform {
namespace {

constexpr wchar_t kClassName[] = L"szAppNamee";
// GUID_DEVINTERFACE_USB_DEVICE
constexpr GUID kUsbDevice = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// A hidden window of its own class, registered for USB device interface
// notifications. Everything happens on the owner's thread: the window
// belongs to it, its messages are dispatched by TakePending, and the window
// procedure writes `change_` there.
class WindowUsbMonitor final : public UsbMonitor {
 public:
  static std::unique_ptr<UsbMonitor> Open() {
    EnsureDesktopWindow();
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &WindowUsbMonitor::Procedure;
    windowClass.lpszClassName = kClassName;
    if (RegisterClassW(&windowClass) == 0) return nullptr;
    std::unique_ptr<WindowUsbMonitor> monitor(new WindowUsbMonitor);
    monitor->window_ = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr,
                                       nullptr, nullptr, nullptr);
    if (monitor->window_ == nullptr) return nullptr;  // the destructor unregisters the class
    SetWindowLongPtrW(monitor->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(monitor.get()));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;  // 32 bytes
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDevice;
    // Without the registration the window still hears the broadcasts that
    // reach every top-level window; a failure is not examined further.
    monitor->notification_ =
        RegisterDeviceNotificationW(monitor->window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return monitor;
  }

  ~WindowUsbMonitor() override {
    if (notification_ != nullptr) UnregisterDeviceNotification(notification_);
    if (window_ != nullptr) DestroyWindow(window_);
    UnregisterClassW(kClassName, nullptr);
  }

  Change TakePending() override {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Change last = change_;
    change_ = Change::kNone;
    return last;
  }

 private:
  WindowUsbMonitor() = default;

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DEVICECHANGE) {
      auto* self = reinterpret_cast<WindowUsbMonitor*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self != nullptr && w == DBT_DEVICEARRIVAL) self->change_ = Change::kArrived;
      if (self != nullptr && w == DBT_DEVICEREMOVECOMPLETE) self->change_ = Change::kRemoved;
    }
    return DefWindowProcW(window, message, w, l);
  }

  HWND window_ = nullptr;
  HDEVNOTIFY notification_ = nullptr;
  Change change_ = Change::kNone;  // the last change since TakePending; owner's thread
};

}  // namespace

std::unique_ptr<UsbMonitor> UsbMonitor::Open() {
  return WindowUsbMonitor::Open();
}

}  // namespace zelvo::platform
