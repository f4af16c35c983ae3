// Engine reports handed from the engine threads (the callbacks) to the
// main thread, which owns the bus: callbacks must not call into sd-bus, nor
// wait for the main thread. Push appends under a lock and wakes the main
// thread through an eventfd; Take hands over everything queued so far.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace zelvo::host {

struct EngineEvent {
  enum class Kind { kStatus, kControl, kVideoSize, kPhone, kRelayA, kRelayB, kRelayC, kRelayD };
  Kind kind = Kind::kStatus;
  int32_t engine = 0;
  // kStatus: i[0] code; kControl: control, value; kVideoSize: width,
  // height; kPhone: position, connected; kRelayA/D: four integers; kRelayB:
  // f[0..2] and i[3]; kRelayC: f[0..3].
  int32_t i[4] = {};
  float f[4] = {};
  std::string key, name;  // kPhone
};

class EngineEvents {
 public:
  EngineEvents();
  // False when the eventfd could not be made (then Push only queues).
  bool Valid() const { return static_cast<bool>(wake_); }
  // The descriptor the main thread polls for POLLIN.
  int WakeFd() const { return wake_.get().value; }

  // Any thread; never blocks beyond the lock. Drops the event when the
  // queue holds more than kMaxQueued (a main thread that stopped reading).
  void Push(EngineEvent event);
  // Main thread: the queued events, oldest first; clears the wake-up.
  std::vector<EngineEvent> Take();

  static constexpr size_t kMaxQueued = 10000;

 private:
  platform::UniqueFd wake_;
  std::mutex lock_;
  std::vector<EngineEvent> queue_;  // guarded by lock_
};

}  // namespace zelvo::host
