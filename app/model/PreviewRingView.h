// The app's reading side of the preview frames OpenPreview hands out: a
// sealed memfd, mapped read-only, holding a header and a small ring of BGRA
// frames; all numbers in the machine's byte order:
//
//   offset 0   uint32 magic 0x3152505A        4 uint32 header size (where slot 0 starts)
//          8   uint32 width   12 uint32 height   16 uint32 stride (bytes a row)
//         20   uint32 slot count                24 uint64 slot size
//         32   uint64 latest: the newest complete frame's number (0: none yet)
//         40   uint64 sequence[slot count]: the frame each slot holds, 0 while written
//
// Frame n is in slot (n - 1) % slot count. The writer may overwrite a slot
// while it is read, so a copy counts only when the slot's sequence is the
// frame's number before and after copying. Used on one thread at a time.
#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace zelvo::app {

class PreviewRingView {
  Q_DECLARE_TR_FUNCTIONS(PreviewRingView)

 public:
  PreviewRingView() = default;
  ~PreviewRingView();
  PreviewRingView(const PreviewRingView&) = delete;
  PreviewRingView& operator=(const PreviewRingView&) = delete;

  // Maps `fd` (not taken over: the caller closes it) and checks the header
  // against everything the area's own size allows. `stride` is the one the
  // call answered. False with `error` when the area is not a ring of frames.
  bool Map(int fd, uint32_t stride, QString* error);
  bool Mapped() const { return map_ != nullptr; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }

  // The newest complete frame if it is newer than `after`: its number, and
  // a copy in `frame` (QImage::Format_RGB32, B G R A bytes in memory). 0
  // when there is none newer, or the writer kept overwriting it.
  uint64_t Newest(uint64_t after, QImage* frame) const;

 private:
  void Unmap();
  const unsigned char* map_ = nullptr;
  size_t size_ = 0;
  uint32_t width_ = 0, height_ = 0, stride_ = 0, slots_ = 0, headerSize_ = 0;
  uint64_t slotSize_ = 0;
};

}  // namespace zelvo::app
