// The simulator's time: monotonic seconds since the program started.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace zelvo::phone {

// Any thread. The start is fixed on the first call (made early in main).
inline double SecondsSinceStart() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CLOCK_MONOTONIC in nanoseconds: the clock every process on this machine
// reads alike, so a reader of the camera can set its arrivals against the
// simulator's sends. Any thread.
inline int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace zelvo::phone
