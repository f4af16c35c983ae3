#include "engine/PhoneList.h"

#include "engine/Engine.h"
#include "engine/EngineRegistry.h"

namespace zelvo::engine {
namespace {
constexpr int32_t kNoScore = -1000000;
}

std::mutex& PickLock() {
  static std::mutex lock;
  return lock;
}

const link::PhoneEntry* Pick(int32_t engineIndex, const std::vector<link::PhoneEntry>& snapshot) {
  bool lowerWaiting = false;
  EngineRegistry::Instance().ForEach(false, [&](int i, Engine& other) {
    if (i < engineIndex && other.CurrentPhoneId().IsZero()) lowerWaiting = true;
  });
  if (lowerWaiting) return nullptr;

  std::lock_guard<std::mutex> pick(PickLock());
  std::vector<link::PhoneId> held;
  EngineRegistry::Instance().ForEach(true,
                                     [&](int, Engine& e) { held.push_back(e.CurrentPhoneId()); });
  const link::PhoneEntry* best = nullptr;
  int32_t bestScore = kNoScore;
  for (const link::PhoneEntry& k : snapshot) {
    if (!PickableKind(k.kind)) continue;
    if (k.state != link::PhoneState::Idle && k.state != link::PhoneState::LinkFailed) continue;
    bool taken = false;
    for (const link::PhoneId& id : held) taken = taken || id == k.id;
    if (taken) continue;
    int32_t s = std::max(k.wifiScore, k.usbScore);
    if (s > bestScore) {
      best = &k;
      bestScore = s;
    }
  }
  return best;
}

}  // namespace zelvo::engine
