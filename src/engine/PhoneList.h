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
// that ended early (PhoneEntry::claimNotBefore) is passed over.
const link::PhoneEntry* Pick(int32_t engineIndex, const std::vector<link::PhoneEntry>& snapshot);

}  // namespace zelvo::engine
