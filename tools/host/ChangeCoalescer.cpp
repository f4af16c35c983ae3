/*
 * Holds back repeated property changes: Changed marks an entry pending, Due hands out the pending
 * entries whose period has passed and restarts their period, and NextDue tells when to call Due
 * again.
 */
#include "ChangeCoalescer.h"

namespace zelvo::host {

ChangeCoalescer::Clock::time_point ChangeCoalescer::DueAt(const Entry& e) const {
  // An entry not signalled before is due at once, since time_point::min() is never later than
  // `now`.
  return e.lastSignal ? *e.lastSignal + period_ : Clock::time_point::min();
}

void ChangeCoalescer::Changed(int32_t object, const std::string& property) {
  entries_[{object, property}].pending = true;
}

std::vector<ChangeCoalescer::Key> ChangeCoalescer::Due(Clock::time_point now) {
  std::vector<Key> due;
  for (auto& [key, entry] : entries_) {
    if (!entry.pending || DueAt(entry) > now) continue;
    entry.pending = false;
    entry.lastSignal = now;
    due.push_back(key);
  }
  return due;
}

std::optional<ChangeCoalescer::Clock::time_point> ChangeCoalescer::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, entry] : entries_) {
    if (!entry.pending) continue;
    Clock::time_point at = DueAt(entry);
    if (!next || at < *next) next = at;
  }
  return next;
}

}  // namespace zelvo::host
