#include "platform/PageMemory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace zelvo::platform {

void PageDeleter::operator()(uint8_t* pages) const {
  if (pages != nullptr) munmap(pages, bytes);
}

PageBuffer AllocatePages(size_t bytes) {
  if (bytes == 0) return PageBuffer(nullptr, PageDeleter{0});
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return PageBuffer(nullptr, PageDeleter{0});
  return PageBuffer(static_cast<uint8_t*>(pages), PageDeleter{bytes});
}

void ReturnFreeHeapMemory() {
  malloc_trim(0);  // every arena, and the free pages inside them too
}

}  // namespace zelvo::platform
