#include "platform/Clock.h"

#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {
namespace {

double CounterSeconds() {
  // The counter's frequency is fixed at boot.
  static const double frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

}  // namespace

double MonotonicSeconds() {
  // A function-local static is initialised exactly once even when several
  // threads make the first call together; later callers wait for it.
  static const double base = CounterSeconds();
  return CounterSeconds() - base;
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  Sleep(static_cast<DWORD>(ms));
}

}  // namespace zelvo::platform
