// Memory taken from the system in whole pages rather than from the heap:
// zero-filled, costing nothing until a page is written, and given back to
// the system whole when freed. For large buffers that are filled only in
// part or only at times (a packet ring, a frame buffer), which a heap could
// hand out from memory it had already touched for something else, and keep
// after they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelvo::platform {

struct PageDeleter {
  size_t bytes = 0;
  void operator()(uint8_t* pages) const;
};
using PageBuffer = std::unique_ptr<uint8_t[], PageDeleter>;

// `bytes` (rounded up to whole pages) of zero-filled memory; null when the
// system gives none. Any thread.
PageBuffer AllocatePages(size_t bytes);

// Gives the heap's free memory back to the system. A heap tunes itself to
// the largest blocks it has seen freed and then keeps what is freed after
// them: once large scratch buffers have come and gone (an idle screen made
// at 2160p), this is how their memory leaves the process. Costs a walk over
// the heap; for after such a burst, not for every frame. Any thread.
void ReturnFreeHeapMemory();

}  // namespace zelvo::platform
