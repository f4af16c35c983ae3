// A client's side of the preview ring (layout in PreviewRingLayout.h), as
// the desktop app and the service's tests read it. The header is checked
// once, against the area's own size and with arithmetic that cannot wrap,
// and its geometry is kept here: the writer may change the shared header
// later, but only the frame numbers are read from it again. One thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PreviewRingLayout.h"

namespace zelvo::previewring {

class PreviewRingReader {
 public:
  PreviewRingReader() = default;
  ~PreviewRingReader();
  PreviewRingReader(const PreviewRingReader&) = delete;
  PreviewRingReader& operator=(const PreviewRingReader&) = delete;

  // Maps `fd` read-only (not taken over: the caller closes it) and checks
  // the header; `stride`, when not 0, is the one the OpenPreview call
  // answered and must be the header's. False with a one-line `error` when
  // the area is not a ring of frames (nothing stays mapped).
  bool Map(int fd, uint32_t stride, std::string* error);
  bool Map(int fd, std::string* error) { return Map(fd, 0, error); }
  void Unmap();
  bool Mapped() const { return map_ != nullptr; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t Stride() const { return stride_; }

  // The newest complete frame's number (0: none yet, or not mapped).
  uint64_t LatestNumber() const;
  // Copies the newest complete frame if it is newer than `after`: row y's
  // width × 4 bytes to `rows` + y × pitch. Its number; 0 when there is none
  // newer or the writer kept overwriting it (`rows` may then hold a part).
  uint64_t CopyNewest(uint64_t after, uint8_t* rows, size_t pitch) const;
  // The newest frame as stride × height bytes in `frame`; its number, 0
  // when there is none.
  uint64_t Latest(std::vector<uint8_t>* frame) const;

 private:
  const uint8_t* map_ = nullptr;
  size_t size_ = 0;
  uint32_t width_ = 0, height_ = 0, stride_ = 0, slots_ = 0, headerSize_ = 0;
  uint64_t slotSize_ = 0;
};

}  // namespace zelvo::previewring
