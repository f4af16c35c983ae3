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
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace zelvo::host {

inline constexpr uint32_t kPreviewRingMagic = 0x3152505A;
inline constexpr uint32_t kPreviewRingSlots = 3;
inline constexpr uint32_t kPreviewRingHeaderSize = 4096;

struct PreviewRingHeader {
  uint32_t magic;
  uint32_t headerSize;
  uint32_t width, height, stride;
  uint32_t slots;
  uint64_t slotSize;
  uint64_t latest;
  uint64_t sequence[kPreviewRingSlots];
};
static_assert(offsetof(PreviewRingHeader, latest) == 32 &&
              offsetof(PreviewRingHeader, sequence) == 40);

// The service's side: one ring per client. Main thread only.
class PreviewRing {
 public:
  PreviewRing() = default;
  ~PreviewRing();
  PreviewRing(const PreviewRing&) = delete;
  PreviewRing& operator=(const PreviewRing&) = delete;

  // Makes the area for frames of this size. False with a one-line `error`.
  bool Create(uint32_t width, uint32_t height, std::string* error);
  // A new read-only descriptor of the area, for the client (invalid on failure).
  platform::UniqueFd ReadOnlyFd(std::string* error) const;

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t Stride() const { return width_ * 4; }
  uint64_t Frames() const { return frames_; }

  // Writes a picture of BGRA rows (`pitch` bytes apart) into the next slot,
  // scaled to the ring's size (nearest pixel) when its size differs, and
  // makes it the latest.
  void Publish(const uint8_t* pixels, uint32_t width, uint32_t height, int32_t pitch);

 private:
  PreviewRingHeader* Header() const { return static_cast<PreviewRingHeader*>(map_); }
  platform::UniqueFd fd_;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  uint32_t width_ = 0, height_ = 0;
  uint64_t slotSize_ = 0;
  uint64_t frames_ = 0;
  std::vector<uint32_t> columns_;  // source column per ring column, for the size last scaled from
  uint32_t columnsFrom_ = 0;
};

// A client's side, as the desktop app and the tests read the ring.
class PreviewRingReader {
 public:
  PreviewRingReader() = default;
  ~PreviewRingReader();
  PreviewRingReader(const PreviewRingReader&) = delete;
  PreviewRingReader& operator=(const PreviewRingReader&) = delete;

  // Maps the descriptor read-only and checks its header. False with `error`.
  bool Map(int fd, std::string* error);
  uint32_t Width() const;
  uint32_t Height() const;
  uint32_t Stride() const;
  // Copies the newest complete frame into `frame` (stride * height bytes);
  // returns its number, 0 when there is none yet.
  uint64_t Latest(std::vector<uint8_t>* frame) const;

 private:
  const PreviewRingHeader* Header() const { return static_cast<const PreviewRingHeader*>(map_); }
  void* map_ = nullptr;
  size_t mapSize_ = 0;
};

}  // namespace zelvo::host
