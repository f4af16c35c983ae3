#include "platform/NamedMutex.h"

#include "platform/windows/Text.h"

namespace zelvo::platform {
namespace {

// A kernel mutex under its name, "Local\" prefix and all: the session's
// namespace, where the camera driver's side opens the same name. Held by a
// thread: Lock and Unlock come from the same thread.
class KernelMutex final : public NamedMutex {
 public:
  explicit KernelMutex(const std::string& name)
      : handle_(CreateMutexW(nullptr, FALSE, WideText(name).c_str())) {}
  ~KernelMutex() override {
    if (handle_ != nullptr) CloseHandle(handle_);
  }

  bool Lock(int timeoutMs) override {
    if (handle_ == nullptr) return false;
    DWORD r = WaitForSingleObject(handle_, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
    // Abandoned: its holder ended without releasing it; the mutex is ours now.
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }

  void Unlock() override {
    if (handle_ != nullptr) ReleaseMutex(handle_);
  }

 private:
  HANDLE handle_;  // null when the object could not be made
};

}  // namespace

std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name) {
  return std::make_unique<KernelMutex>(name);
}

}  // namespace zelvo::platform
