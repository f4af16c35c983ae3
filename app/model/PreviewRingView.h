// The app's view of the preview frames OpenPreview hands out: the shared
// ring reader (previewring/PreviewRingReader.h, which describes the layout
// and checks the header) with the frames as QImages. Used on one thread at a
// time.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>

#include "previewring/PreviewRingReader.h"

namespace zelvo::app {

class PreviewRingView {
 public:
  // Maps `fd` (not taken over: the caller closes it) and checks the header
  // against everything the area's own size allows. `stride` is the one the
  // call answered. False with `error` when the area is not a ring of frames.
  bool Map(int fd, uint32_t stride, QString* error);
  bool Mapped() const { return reader_.Mapped(); }
  uint32_t Width() const { return reader_.Width(); }
  uint32_t Height() const { return reader_.Height(); }

  // The newest complete frame if it is newer than `after`: its number, and
  // a copy in `frame` (QImage::Format_RGB32, B G R A bytes in memory). 0
  // when there is none newer, or the writer kept overwriting it.
  uint64_t Newest(uint64_t after, QImage* frame) const;

 private:
  previewring::PreviewRingReader reader_;
};

}  // namespace zelvo::app
