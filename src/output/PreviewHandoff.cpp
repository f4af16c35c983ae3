#include "output/PreviewHandoff.h"

namespace zelvo::output {
namespace {
constexpr size_t kSlack = 256;
}

PreviewHandoff& PreviewHandoff::Instance() {
  // Never destroyed: a frame producer may still write it while the static
  // destructors run at process exit.
  static PreviewHandoff& handoff = *new PreviewHandoff;
  return handoff;
}

PreviewHandoff::Picture PreviewHandoff::Claim(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || width > kMaxWidth || height > kMaxHeight) return {};
  Slot* slot = nullptr;
  int index = -1;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < kSlots; ++i) {
      if (slots_[i].state == State::kFree) {
        slot = &slots_[i];
        index = i;
        break;
      }
    }
    if (slot == nullptr) {
      refused_ = true;
      return {};
    }
    slot->state = State::kWriting;
  }
  // The slot is ours until Publish: grown outside the lock (only on a larger
  // picture than it ever held).
  const size_t bytes = size_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) * 4;
  if (slot->pixels.size() < bytes + kSlack) slot->pixels.resize(bytes + kSlack);
  slot->width = width;
  slot->height = height;
  return Picture{slot->pixels.data(), width, height, index};
}

void PreviewHandoff::Publish(const Picture& picture) {
  if (picture.slot < 0 || picture.slot >= kSlots) return;
  std::lock_guard<std::mutex> hold(lock_);
  Slot& slot = slots_[picture.slot];
  if (slot.state != State::kWriting) return;
  slot.state = State::kWaiting;
  slot.order = ++published_;
}

void PreviewHandoff::Abandon(const Picture& picture) {
  if (picture.slot < 0 || picture.slot >= kSlots) return;
  std::lock_guard<std::mutex> hold(lock_);
  Slot& slot = slots_[picture.slot];
  if (slot.state == State::kWriting) slot.state = State::kFree;
}

PreviewHandoff::Picture PreviewHandoff::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  int oldest = -1, newest = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].state != State::kWaiting) continue;
    if (oldest < 0 || slots_[i].order < slots_[oldest].order) oldest = i;
    if (newest < 0 || slots_[i].order > slots_[newest].order) newest = i;
  }
  if (oldest < 0) return {};
  int take = oldest;
  if (refused_ && newest != oldest) {
    // Pictures were refused since these were published: nobody was
    // rendering, so the older one is stale; go on from the newer.
    slots_[oldest].state = State::kFree;
    take = newest;
  }
  refused_ = false;
  Slot& slot = slots_[take];
  slot.state = State::kReading;
  return Picture{slot.pixels.data(), slot.width, slot.height, take};
}

void PreviewHandoff::Return(const Picture& picture, bool shown) {
  if (picture.slot < 0 || picture.slot >= kSlots) return;
  std::lock_guard<std::mutex> hold(lock_);
  Slot& slot = slots_[picture.slot];
  if (slot.state != State::kReading) return;
  if (shown) {
    slot.state = State::kFree;
    return;
  }
  // It was the oldest waiting picture when taken and whatever waits now was
  // published later, so it is first in line again as it is.
  slot.state = State::kWaiting;
}

int PreviewHandoff::Waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  int n = 0;
  for (const Slot& slot : slots_) {
    if (slot.state == State::kWaiting || slot.state == State::kReading) ++n;
  }
  return n;
}

void PreviewHandoff::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  for (Slot& slot : slots_) {
    if (slot.state == State::kWaiting) slot.state = State::kFree;
  }
  refused_ = false;
}

}  // namespace zelvo::output
