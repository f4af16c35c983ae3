// Coalesces property changes so that each property is signalled at most once
// per period: the first change after a quiet period goes out at once, later
// ones wait until a period has passed since the last signal and then go out
// as one (with the value as it is then). Keyed by object (an index) and
// property name. Pure logic; the bus service runs it on its own (main) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::host {

class ChangeCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<int32_t, std::string>;  // object, property

  explicit ChangeCoalescer(Clock::duration period) : period_(period) {}

  // The property changed (its new value is read when it is signalled).
  void Changed(int32_t object, const std::string& property);

  // The properties to signal at `now`, in key order; each counts as
  // signalled at `now`.
  std::vector<Key> Due(Clock::time_point now);

  // When the next pending change falls due; empty when none is pending.
  std::optional<Clock::time_point> NextDue() const;

 private:
  struct Entry {
    std::optional<Clock::time_point> lastSignal;
    bool pending = false;
  };
  Clock::time_point DueAt(const Entry& e) const;

  const Clock::duration period_;
  std::map<Key, Entry> entries_;
};

}  // namespace zelvo::host
