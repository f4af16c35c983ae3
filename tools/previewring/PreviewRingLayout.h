// The preview frames the webcam service hands a client (OpenPreview): a
// sealed memfd holding a small ring of BGRA frames, and a pipe that gets one
// byte per new frame. The client maps the memfd read-only; its layout,
// all numbers in the machine's byte order:
//
//   offset 0   uint32 magic 0x3152505A ("ZPR1" in memory)
//          4   uint32 header size: where slot 0 starts (4096)
//          8   uint32 width    12 uint32 height    16 uint32 stride (bytes a row)
//         20   uint32 slot count (3)
//         24   uint64 slot size: bytes from one slot to the next
//         32   uint64 latest: number of the newest complete frame (1, 2, ...; 0: none yet)
//         40   uint64 sequence[slot count]: the frame each slot holds, 0 while it is written
//   slot s at header size + s * slot size: rows of B, G, R, A bytes, top row first.
//
// Frame n is in slot (n - 1) % slot count. A reader takes `latest`, copies
// slot (latest - 1) % count, and keeps the copy when that slot's sequence
// equals `latest` both before and after copying (otherwise it was being
// overwritten: take `latest` again). The sizes are sealed: the area never
// shrinks under a reader's mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::previewring {

inline constexpr uint32_t kMagic = 0x3152505A;
inline constexpr uint32_t kSlots = 3;  // what the service writes; readers take 1..kMaxSlots
inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint32_t kMaxSlots = 64;
inline constexpr uint32_t kMaxSide = 8192;

struct Header {
  uint32_t magic;
  uint32_t headerSize;
  uint32_t width, height, stride;
  uint32_t slotCount;  // not "slots": a Qt keyword
  uint64_t slotSize;
  uint64_t latest;
  uint64_t sequence[kSlots];
};
static_assert(offsetof(Header, headerSize) == 4 && offsetof(Header, width) == 8 &&
              offsetof(Header, stride) == 16 && offsetof(Header, slotCount) == 20 &&
              offsetof(Header, slotSize) == 24 && offsetof(Header, latest) == 32 &&
              offsetof(Header, sequence) == 40);
inline constexpr size_t kLatestOffset = offsetof(Header, latest);
inline constexpr size_t kSequenceOffset = offsetof(Header, sequence);

}  // namespace zelvo::previewring
