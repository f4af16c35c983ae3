// The simulator's time: monotonic seconds since the program started.
#pragma once

#include <chrono>

namespace zelvo::phone {

// Any thread. The start is fixed on the first call (made early in main).
inline double SecondsSinceStart() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zelvo::phone
