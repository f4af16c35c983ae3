/*
 * Puts a Qt face on the shared ring reader, turning its error text into a QString and its frames
 * into images that own their pixels.
 */
#include "model/PreviewRingView.h"

#include <string>

namespace zelvo::app {

bool PreviewRingView::Map(int fd, uint32_t stride, QString* error) {
  std::string why;
  if (reader_.Map(fd, stride, &why)) return true;
  *error = QString::fromStdString(why);
  return false;
}

uint64_t PreviewRingView::Newest(uint64_t after, QImage* frame) const {
  const uint64_t latest = reader_.LatestNumber();
  // Tested first so that no image is allocated when nothing is new.
  if (latest == 0 || latest <= after) return 0;
  QImage copy(static_cast<int>(reader_.Width()), static_cast<int>(reader_.Height()),
              QImage::Format_RGB32);
  const uint64_t number =
      reader_.CopyNewest(after, copy.bits(), static_cast<size_t>(copy.bytesPerLine()));
  // `frame` stays untouched on failure.
  if (number == 0) return 0;
  *frame = std::move(copy);
  return number;
}

}  // namespace zelvo::app
