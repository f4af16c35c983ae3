/*
 * Counts each slot's borrowers under one lock, so that Leave can empty a slot and sleep until the
 * last Return.
 */
#include "engine/EngineRegistry.h"

namespace zelvo::engine {

EngineRegistry& EngineRegistry::Instance() {
  // Never destroyed: engines torn down at process exit still leave it.
  static EngineRegistry& registry = *new EngineRegistry;
  return registry;
}

void EngineRegistry::Enter(int index, Engine* engine) {
  if (index < 0 || index >= kSlots) return;
  std::lock_guard<std::mutex> lock(lock_);
  slots_[index] = engine;
}

void EngineRegistry::Leave(int index) {
  if (index < 0 || index >= kSlots) return;
  std::unique_lock<std::mutex> lock(lock_);
  slots_[index] = nullptr;
  // Waiting releases lock_, so borrowers can still Return; called inside ForEach's fn for this
  // index, it would never wake.
  returned_.wait(lock, [&] { return users_[index] == 0; });
}

Engine* EngineRegistry::Borrow(int index) {
  std::lock_guard<std::mutex> lock(lock_);
  Engine* e = slots_[index];
  // Counted under the lock that read the slot, so Leave cannot miss this borrower.
  if (e != nullptr) ++users_[index];
  return e;
}

void EngineRegistry::Return(int index) {
  std::lock_guard<std::mutex> lock(lock_);
  if (--users_[index] == 0) returned_.notify_all();
}

}  // namespace zelvo::engine
