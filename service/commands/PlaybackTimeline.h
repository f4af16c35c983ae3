// Where the sound written to a microphone falls in a recording of a fixed
// number of samples, as a program reading the microphone hears it: a stretch
// written at sample time t plays from t or, when earlier sound is still
// playing, right after that; the time in between is silence, and whatever
// would play after the recording's end is cut. Used by one thread.
#pragma once

#include <cstdint>

namespace zelvo::devices {

class PlaybackTimeline {
 public:
  explicit PlaybackTimeline(uint64_t total) : total_(total) {}

  struct Placement {
    uint64_t silence = 0;  // samples of silence before the stretch
    uint64_t kept = 0;     // of the stretch's samples, the first `kept` fit in
  };

  // Places `count` samples written no earlier than sample time `writtenAt`
  // (samples since the recording started).
  Placement Place(uint64_t writtenAt, uint64_t count);

  // Samples placed so far, silence included.
  uint64_t Placed() const { return cursor_; }
  uint64_t Remaining() const { return total_ - cursor_; }

 private:
  const uint64_t total_;
  uint64_t cursor_ = 0;
};

}  // namespace zelvo::devices
