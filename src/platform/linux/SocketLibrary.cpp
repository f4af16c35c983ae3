#include "platform/SocketLibrary.h"

namespace zelvo::platform {

// POSIX sockets need no start-up.
int StartSocketLibrary() {
  return 0;
}

void StopSocketLibrary() {}

}  // namespace zelvo::platform
