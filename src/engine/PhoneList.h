// Choosing a phone for an engine and listing the phones it could serve.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "link/PhoneDirectory.h"

namespace zelvo::engine {

// Only phones of these kinds are picked, selected by key, or listed with a suffix.
inline bool PickableKind(uint32_t kind) {
  return kind == 2 || kind == 7;
}

// The process-wide lock that serialises the automatic pick of all engines.
// Taken after the directory lock, never before.
std::mutex& PickLock();

// The directory lock is held. The best-scored free phone for engine
// `engineIndex`, or null. Engines claim in index order: while a lower open
// engine has no phone, nothing is picked. A phone in its pause after links
// that ended early (PhoneEntry::claimNotBefore) is passed over, and so is
// one announced from an address whose links keep failing. Among equal
// scores, a phone that has streamed before goes first, and one whose last
// link failed last (see RanksAbove). Only the phones the PhoneFilter allows
// are picked.
const link::PhoneEntry* Pick(int32_t engineIndex, const std::vector<link::PhoneEntry>& snapshot);

// True when Pick would take `a` before `b`: a better score, or the same
// score and a better standing: streamed before, over not failed last time,
// over failed last time.
bool RanksAbove(const link::PhoneEntry& a, const link::PhoneEntry& b);

}  // namespace zelvo::engine
