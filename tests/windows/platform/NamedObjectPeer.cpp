// The other process of the named-object tests, using the platform layer's
// named mutex and event as the engine does:
//   win_named_object_peer hold MUTEX READY RELEASE
//       locks MUTEX, sets event READY, waits (up to 30 s) for event RELEASE,
//       unlocks and ends;
//   win_named_object_peer abandon MUTEX READY
//       locks MUTEX, sets READY and ends still holding it;
//   win_named_object_peer set EVENT
//       sets EVENT and ends.
// Exit code 0 when every step worked.
#include <cstring>

#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"

using zelvo::platform::CreateNamedEvent;
using zelvo::platform::CreateNamedMutex;

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
    auto mutex = CreateNamedMutex(argv[2]);
    auto ready = CreateNamedEvent(argv[3]);
    auto release = CreateNamedEvent(argv[4]);
    if (!mutex->Lock(10000)) return 1;
    ready->Set();
    bool released = release->Wait(30000);
    mutex->Unlock();
    return released ? 0 : 2;
  }
  if (argc == 4 && std::strcmp(argv[1], "abandon") == 0) {
    auto mutex = CreateNamedMutex(argv[2]);
    auto ready = CreateNamedEvent(argv[3]);
    if (!mutex->Lock(10000)) return 1;
    ready->Set();
    return 0;  // the mutex is still held: the system abandons it
  }
  if (argc == 3 && std::strcmp(argv[1], "set") == 0) {
    CreateNamedEvent(argv[2])->Set();
    return 0;
  }
  return 3;
}
