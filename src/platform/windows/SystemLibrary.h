// A DLL that the system provides, loaded from the system folder only: never
// from the host program's folder, the current folder or PATH, where a
// planted file of the same name would be loaded instead. Private to the
// platform layer.
#pragma once

#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {

// Any thread. The module, or null (GetLastError tells) when the system
// folder has no such DLL.
HMODULE LoadSystemLibrary(const wchar_t* name);

}  // namespace zelvo::platform
