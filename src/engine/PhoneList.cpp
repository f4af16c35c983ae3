#include "engine/PhoneList.h"

#include "engine/Engine.h"
#include "engine/EngineRegistry.h"
#include "engine/PhoneFilter.h"
#include "platform/Clock.h"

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
    // An engine that is not open waits for nothing and holds nothing up.
    if (i < engineIndex && other.Opened() && other.CurrentPhoneId().IsZero()) lowerWaiting = true;
  });
  if (lowerWaiting) return nullptr;

  std::lock_guard<std::mutex> pick(PickLock());
  std::vector<link::PhoneId> held;
  EngineRegistry::Instance().ForEach(true,
                                     [&](int, Engine& e) { held.push_back(e.CurrentPhoneId()); });
  double now = platform::MonotonicSeconds();
  const link::PhoneEntry* best = nullptr;
  int32_t bestScore = kNoScore;
  for (const link::PhoneEntry& k : snapshot) {
    if (!PickableKind(k.kind)) continue;
    if (k.state != link::PhoneState::Idle && k.state != link::PhoneState::LinkFailed) continue;
    // A phone whose links keep ending early waits out its pause.
    if (k.claimNotBefore > now) continue;
    // Only the phones the host allows, when it has said which.
    if (!PhoneFilter::Instance().Allows(k)) continue;
    bool taken = false;
    for (const link::PhoneId& id : held) taken = taken || id == k.id;
    if (taken) continue;
    int32_t s = std::max(k.wifiScore, k.usbScore);
    if (best == nullptr ? s > bestScore : RanksAbove(k, *best)) {
      best = &k;
      bestScore = s;
    }
  }
  return best;
}

namespace {
// Among equal scores: a phone that has streamed, then one whose last link
// did not fail, then the others.
int Standing(const link::PhoneEntry& e) {
  return e.streamed ? 2 : e.lastLinkFailed ? 0 : 1;
}
}  // namespace

bool RanksAbove(const link::PhoneEntry& a, const link::PhoneEntry& b) {
  int32_t sa = std::max(a.wifiScore, a.usbScore);
  int32_t sb = std::max(b.wifiScore, b.usbScore);
  return sa > sb || (sa == sb && Standing(a) > Standing(b));
}

}  // namespace zelvo::engine
