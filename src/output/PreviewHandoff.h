// The pictures of the active engine on their way to the preview renderer.
// One per process. Two slots: a phone's pictures often come two a few
// milliseconds apart, and a renderer that draws once per display frame (or a
// host polling it) would lose the first of such a pair with a single slot.
//
// A slot is free, being written (owned by the producer that claimed it),
// waiting, or being read (owned by the renderer that took it). The lock
// guards only the states and the order; pixels and size belong to the
// slot's owner, and the lock's release/acquire hands them over.
//
// While both slots wait (nobody renders) a new picture is refused before it
// is converted, so an engine without an open preview pays one lock per
// picture. When that happened, the renderer's next take drops the older
// waiting picture, so a preview that starts late shows at most one stale one.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelvo::output {

class PreviewHandoff {
 public:
  static constexpr int32_t kMaxWidth = 3840;
  static constexpr int32_t kMaxHeight = 2160;
  static constexpr int kSlots = 2;

  // A claimed or taken slot: BGRA rows of width × 4 bytes with spare bytes
  // after the last row for converters that write whole pixel groups.
  struct Picture {
    uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int slot = -1;
    explicit operator bool() const { return pixels != nullptr; }
  };

  static PreviewHandoff& Instance();

  // Producer's thread. A slot with room for width × height, or an empty
  // Picture when both slots hold pictures not yet shown or the size is
  // outside 1..kMaxWidth × 1..kMaxHeight.
  Picture Claim(int32_t width, int32_t height);
  // Hands a claimed slot to the renderer, after every picture published before.
  void Publish(const Picture& picture);
  // Gives a claimed slot back unwritten.
  void Abandon(const Picture& picture);

  // Renderer's thread. The oldest waiting picture (see above), or empty.
  Picture Take();
  // shown: the slot is free again; otherwise the picture waits again, first
  // in line, to be tried at the next take.
  void Return(const Picture& picture, bool shown);

  // Any thread: pictures waiting or being read.
  int Waiting() const;
  // Forgets every waiting picture (a test's fresh start); only while no slot
  // is claimed or taken.
  void Clear();

 private:
  enum class State { kFree, kWriting, kWaiting, kReading };
  struct Slot {
    State state = State::kFree;   // guarded by lock_
    uint64_t order = 0;           // guarded by lock_: publication order
    std::vector<uint8_t> pixels;  // the owner's (see above)
    int32_t width = 0;            // likewise
    int32_t height = 0;           // likewise
  };

  mutable std::mutex lock_;
  Slot slots_[kSlots];
  uint64_t published_ = 0;  // guarded by lock_
  bool refused_ = false;    // guarded by lock_: a picture found both slots waiting
};

}  // namespace zelvo::output
