// One virtual microphone: a playback buffer that drains at 48,000 16-bit
// samples per second of CLOCK_MONOTONIC time and reports how much it holds,
// plus a ring of the last seconds of sound written, for recorders. Any number
// of connections may use it at once, each through its own session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "DeviceSession.h"
#include "DeviceWatcher.h"

namespace zelvo::devices {

struct MicrophoneSettings {
  bool refuseQuery = false;  // Query answers result 1
  uint32_t status = 1;       // the Query's status word
};

struct MicrophoneStatus {
  bool attached = false;
  uint64_t writes = 0;
  uint64_t bytes = 0;  // every byte written
  uint32_t held = 0;   // still in the playback buffer
};

class MicrophoneDevice {
 public:
  static constexpr uint32_t kBytesPerSecond = 96000;
  // The ring keeps this much sound; the playback buffer never holds more.
  static constexpr uint32_t kRingBytes = 8 * kBytesPerSecond;

  MicrophoneDevice(int index, const MicrophoneSettings& settings);
  int Index() const { return index_; }

  // A new connection's session. Any thread.
  std::unique_ptr<DeviceSession> OpenSession();
  MicrophoneStatus Status();
  // Told of engines attaching and detaching. Any thread.
  void AddWatcher(DeviceWatcher* watcher) { watchers_.Add(watcher); }
  void RemoveWatcher(DeviceWatcher* watcher) { watchers_.Remove(watcher); }
  // Whether an engine is attached now. Any thread.
  bool EngineAttached();

  // The sound written from stream position `from` (bytes since the service
  // started) to now; `*start` gets the position of its first byte, later than
  // `from` when that part has left the ring, and `*held` how many of the
  // stream's last bytes are still to play (what a reader starting now hears
  // first). Any thread.
  std::vector<uint8_t> SoundSince(uint64_t from, uint64_t* start, uint32_t* held);
  // Copies at most `max` bytes of the sound from stream position `from` into
  // `out` without allocating; `*start` as for SoundSince. Returns the bytes
  // copied. Any thread.
  uint32_t ReadSound(uint64_t from, uint8_t* out, uint32_t max, uint64_t* start);
  // The stream position of the next byte to be written. Any thread.
  uint64_t Written();

 private:
  friend class MicrophoneSession;
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

  // The bytes held after appending `size` bytes of sound.
  uint32_t Write(const uint8_t* sound, uint32_t size);
  void Attached(int change);
  // Takes out what has played since the last drain. Caller holds mutex_.
  void DrainLocked();
  // Copies `size` bytes from stream position `from`, which the ring holds. Caller holds mutex_.
  void CopyLocked(uint64_t from, uint8_t* out, size_t size) const;

  const int index_;
  const MicrophoneSettings settings_;

  mutable std::mutex mutex_;
  // All guarded by mutex_:
  int attachedSessions_ = 0;
  uint64_t writes_ = 0;
  uint64_t written_ = 0;  // stream position of the next byte
  uint32_t held_ = 0;
  Clock::time_point drainedUntil_;  // the time up to which held_ is drained
  std::vector<uint8_t> ring_;       // byte p of the stream lives at p % kRingBytes
  WatcherList watchers_;
};

}  // namespace zelvo::devices
