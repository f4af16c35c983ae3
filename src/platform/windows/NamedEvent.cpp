#include "platform/NamedEvent.h"

#include "platform/windows/Text.h"

namespace zelvo::platform {
namespace {

// A manual-reset kernel event under its name ("Local\" prefix and all),
// created not signalled when it does not exist yet. Any thread.
class KernelEvent final : public NamedEvent {
 public:
  explicit KernelEvent(const std::string& name)
      : handle_(CreateEventW(nullptr, TRUE, FALSE, WideText(name).c_str())) {}
  ~KernelEvent() override {
    if (handle_ != nullptr) CloseHandle(handle_);
  }

  bool Wait(int timeoutMs) override {
    if (handle_ == nullptr) return false;
    return WaitForSingleObject(handle_, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs)) ==
           WAIT_OBJECT_0;
  }
  void Set() override {
    if (handle_ != nullptr) SetEvent(handle_);
  }
  void Reset() override {
    if (handle_ != nullptr) ResetEvent(handle_);
  }

 private:
  HANDLE handle_;  // null when the object could not be made
};

}  // namespace

std::unique_ptr<NamedEvent> CreateNamedEvent(const std::string& name) {
  return std::make_unique<KernelEvent>(name);
}

}  // namespace zelvo::platform
