// Byte arrays compiled into the library and looked up by number, like the
// RCDATA resources of a module. Resource 101 is the idle animation.
#pragma once

#include <cstddef>
#include <cstdint>

// windows.h makes FindResource a macro for its A/W pair; here it is a plain
// name, whichever headers came first.
#ifdef FindResource
#undef FindResource
#endif

namespace zelvo::platform {

inline constexpr int kIdleAnimationResource = 101;

// The bytes of resource `id`; false when there is none. The bytes live as
// long as the library.
bool FindResource(int id, const uint8_t** data, size_t* size);

}  // namespace zelvo::platform
