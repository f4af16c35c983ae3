#include "platform/windows/DesktopWindow.h"

#include <mutex>

#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {

void EnsureDesktopWindow() {
  static std::once_flag once;
  std::call_once(once, [] { GetDesktopWindow(); });
}

}  // namespace zelvo::platform
