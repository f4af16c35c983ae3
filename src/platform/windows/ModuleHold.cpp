#include "platform/ModuleHold.h"

#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {

ModuleHold::ModuleHold() {
  HMODULE module = nullptr;
  // Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT: a reference of our own.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&ProcessEnding), &module)) {
    module_ = module;
  }
}

ModuleHold::~ModuleHold() {
  if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
}

bool ProcessEnding() {
  // ntdll's own answer: true from the moment the loader begins the DLLs'
  // detach at process exit (not at FreeLibrary).
  using ShutdownInProgress = BOOLEAN(WINAPI*)();
  static const auto inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return inProgress != nullptr && inProgress() != 0;
}

}  // namespace zelvo::platform
