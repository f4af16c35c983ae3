// The process-wide clock and sleeps.
#pragma once

namespace zelvo::platform {

// Seconds since the first call in this process, from CLOCK_MONOTONIC. Any thread.
double MonotonicSeconds();

// Sleeps the calling thread for about `ms` milliseconds (0 or less: returns).
void SleepMs(int ms);

}  // namespace zelvo::platform
