// Whether this Wine session's desktop has its X driver: a window can be
// made. Exit code 0 when it can, 1 when Wine has no driver for windows.
#include <windows.h>

int main() {
  HWND window = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 1, 1, nullptr,
                                nullptr, nullptr, nullptr);
  if (window == nullptr) return 1;
  DestroyWindow(window);
  return 0;
}
