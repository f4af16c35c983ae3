#include "EngineEvents.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace zelvo::host {

EngineEvents::EngineEvents() : wake_(platform::Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {}

void EngineEvents::Push(EngineEvent event) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(event));
  }
  if (wake_) {
    uint64_t one = 1;
    // Fails only when the counter is about to overflow: it is set anyway.
    (void)!write(wake_.get().value, &one, sizeof one);
  }
}

std::vector<EngineEvent> EngineEvents::Take() {
  if (wake_) {
    uint64_t count;
    (void)!read(wake_.get().value, &count, sizeof count);
  }
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<EngineEvent> taken;
  taken.swap(queue_);
  return taken;
}

}  // namespace zelvo::host
