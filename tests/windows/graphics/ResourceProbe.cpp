// A library holding the resource script and the resource look-up, as
// engine.dll does: a program without resources of its own asks it for
// resource 101, which must come from this library's module.
#include <cstddef>
#include <cstdint>

#include "platform/Resources.h"

extern "C" __declspec(dllexport) int ProbeResource(int id, const uint8_t** data, size_t* size) {
  return zelvo::platform::FindResource(id, data, size) ? 1 : 0;
}
