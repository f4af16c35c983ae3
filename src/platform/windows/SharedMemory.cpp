#include "platform/SharedMemory.h"

namespace zelvo::platform {

// The Windows drivers take every frame in their write calls: no area is
// offered, and the camera output keeps to that road.
std::unique_ptr<SharedMemory> CreateSharedMemory(size_t /*bytes*/) {
  return nullptr;
}

std::unique_ptr<SharedMemory> MapSharedMemory(UniqueFd /*fd*/, size_t /*bytes*/,
                                              std::string* error) {
  *error = "no shared frame areas here";
  return nullptr;
}

}  // namespace zelvo::platform
