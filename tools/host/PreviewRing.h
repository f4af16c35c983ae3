// The service's side of the preview frames it hands a client (OpenPreview):
// a sealed memfd holding a small ring of BGRA frames, laid out as
// previewring/PreviewRingLayout.h describes, which clients read with
// previewring/PreviewRingReader.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "previewring/PreviewRingLayout.h"

namespace zelvo::host {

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
  previewring::Header* Header() const { return static_cast<previewring::Header*>(map_); }
  platform::UniqueFd fd_;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  uint32_t width_ = 0, height_ = 0;
  uint64_t slotSize_ = 0;
  uint64_t frames_ = 0;
  std::vector<uint32_t> columns_;  // source column per ring column, for the size last scaled from
  uint32_t columnsFrom_ = 0;
};

}  // namespace zelvo::host
