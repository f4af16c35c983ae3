#include "platform/Clock.h"

#include <time.h>

#include <cerrno>

namespace zelvo::platform {

namespace {

double NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double MonotonicSeconds() {
  // A function-local static is initialised exactly once even when several
  // threads make the first call together; later callers wait for it.
  static const double base = NowSeconds();
  return NowSeconds() - base;
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  timespec remaining{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // A signal cuts nanosleep short: sleep the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace zelvo::platform
