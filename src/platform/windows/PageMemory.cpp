/*
 * Hands out memory as whole pages straight from the system, in buffers that free themselves, and
 * returns unused C heap memory on request.
 */
#include "platform/PageMemory.h"

#include <malloc.h>
#include <windows.h>

namespace zelvo::platform {

void PageDeleter::operator()(uint8_t* pages) const {
  // MEM_RELEASE demands a size of 0.
  if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

PageBuffer AllocatePages(size_t bytes) {
  if (bytes == 0) return PageBuffer(nullptr, PageDeleter{0});
  void* pages = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  return PageBuffer(static_cast<uint8_t*>(pages), PageDeleter{bytes});
}

void ReturnFreeHeapMemory() {
  _heapmin();
}

}  // namespace zelvo::platform
