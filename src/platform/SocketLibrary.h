// The socket library's start-up and release, which engine 0 brackets its life
// with: Winsock 2.2 on Windows (counted by the system, so nested start-ups
// are fine), nothing to do on Linux. Host thread.
#pragma once

namespace zelvo::platform {

// 0 when the library is ready, otherwise the system's error number.
int StartSocketLibrary();
// Undoes one successful StartSocketLibrary.
void StopSocketLibrary();

}  // namespace zelvo::platform
