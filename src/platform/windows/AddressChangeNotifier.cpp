#include "platform/AddressChangeNotifier.h"

#include <mutex>

#include "platform/windows/WindowsApi.h"
// clang-format off
#include <iphlpapi.h>
// clang-format on

namespace zelvo::platform {
namespace {

// NotifyAddrChange with an event: the system sets the event when the
// computer's addresses change. Every operation may be called from any
// thread; `lock_` guards every field.
class IpHelperAddressNotifier final : public AddressChangeNotifier {
 public:
  IpHelperAddressNotifier() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~IpHelperAddressNotifier() override {
    std::lock_guard<std::mutex> guard(lock_);
    // The request refers to overlapped_: it must be gone before the memory is.
    if (pending_ && !HasOverlappedIoCompleted(&overlapped_)) CancelIPChangeNotify(&overlapped_);
    if (event_ != nullptr) CloseHandle(event_);
  }

  int Register() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (event_ == nullptr) return static_cast<int>(GetLastError());
    // A request still waiting for its change stays in place.
    if (pending_ && !HasOverlappedIoCompleted(&overlapped_)) return 0;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    HANDLE handle = nullptr;
    DWORD result = NotifyAddrChange(&handle, &overlapped_);
    if (result != ERROR_IO_PENDING && result != NO_ERROR) {
      pending_ = false;
      return static_cast<int>(result);
    }
    pending_ = true;
    return 0;
  }

  bool IsSignalled() override {
    std::lock_guard<std::mutex> guard(lock_);
    return event_ != nullptr && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
  }

  void Reset() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (event_ != nullptr) ResetEvent(event_);
  }

 private:
  std::mutex lock_;
  HANDLE event_;             // manual-reset; null when it could not be made
  OVERLAPPED overlapped_{};  // of the request in place
  bool pending_ = false;     // a request was made (it may have completed since)
};

}  // namespace

std::unique_ptr<AddressChangeNotifier> CreateAddressChangeNotifier() {
  return std::make_unique<IpHelperAddressNotifier>();
}

}  // namespace zelvo::platform
