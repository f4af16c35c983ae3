// The loader of the system's DNS service, the same on every system: the
// library opened once, the test switch, and the records and instances the
// halves hand out (plain C++ objects on both), freed here.
#include "platform/SystemDnsService.h"

#include <atomic>
#include <mutex>

#include "platform/SystemDnsCalls.h"

namespace zelvo::platform::sysdns {
namespace {

std::mutex gLoadLock;  // held while a half opens its library
// Release/acquire: what the half's OpenLibrary filled is complete once seen.
std::atomic<bool> gLoaded{false};
// Relaxed: a test switch, set before the run that it affects starts.
std::atomic<bool> gDisabled{false};

bool Loaded() {
  if (gLoaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(gLoadLock);
  if (gLoaded.load(std::memory_order_relaxed)) return true;
  if (!calls::OpenLibrary()) return false;
  gLoaded.store(true, std::memory_order_release);
  return true;
}

void FreeInstance(Instance* instance) {
  delete instance;
}

void Free(void* data, FreeType type) {
  if (type != FreeType::kRecordList) return;
  auto* r = static_cast<Record*>(data);
  while (r != nullptr) {
    Record* next = r->next;
    delete r;
    r = next;
  }
}

}  // namespace

Functions LoadSystemDnsService() {
  if (gDisabled.load(std::memory_order_relaxed) || !Loaded()) return {};
  Functions f;
  f.browse = calls::Browse;
  f.browseCancel = calls::BrowseCancel;
  f.resolve = calls::Resolve;
  f.resolveCancel = calls::ResolveCancel;
  f.freeInstance = FreeInstance;
  f.free = Free;
  return f;
}

void DisableForTests(bool disabled) {
  gDisabled.store(disabled, std::memory_order_relaxed);
}

}  // namespace zelvo::platform::sysdns
