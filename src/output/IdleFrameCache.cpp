#include "output/IdleFrameCache.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "output/IdleScreen.h"

namespace zelvo::output {
namespace {

// libswscale reads a little past the last source row and writes whole groups
// of pixels: both sides of a conversion get room to spare.
constexpr int kRowSlack = 64;

// Pixels either side of the animation kept with its band.
constexpr int kColumnMargin = 8;

// Generations of idle pictures; every cache's every format gets its own.
std::atomic<uint64_t> gGenerations{0};

}  // namespace

IdleFrameCache::~IdleFrameCache() {
  Clear();
}

void IdleFrameCache::Clear() {
  format_ = CameraFormat{0, 0, 0.0f, -1};
  std::vector<uint8_t>().swap(frame_);
  shown_ = -2;
  generation_ = 0;
  bands_.clear();
  for (auto& [rows, scaler] : scalers_) sws_freeContext(scaler);
  scalers_.clear();
}

int32_t IdleFrameCache::SurfaceRow(const platform::Canvas& surface, int32_t frameRow) const {
  // RGB24 frames share the surface's row order; YUY2 frames are top row first.
  if (format_.code == kPixelRgb24 || surface.TopDown()) return frameRow;
  return rows_ - 1 - frameRow;
}

bool IdleFrameCache::Convert(platform::Canvas& surface, int32_t first, int32_t last, uint8_t* out) {
  const int32_t n = last - first;
  const size_t surfaceRow = static_cast<size_t>(format_.width) * 3;
  if (n <= 0) return true;
  if (format_.code == kPixelRgb24) {
    for (int32_t r = first; r < last; ++r) {
      std::memcpy(out + (r - first) * rowBytes_,
                  surface.Pixels() + static_cast<size_t>(SurfaceRow(surface, r)) * surface.Stride(),
                  rowBytes_);
    }
    return true;
  }
  // The rows are converted in the surface's own order, and with the two
  // stored rows after them when there are any: libswscale writes the last two
  // rows of a conversion with other code than the rest, whose results differ
  // in the last bit. So every row comes out as a conversion of the whole
  // surface makes it.
  const int32_t a = std::min(SurfaceRow(surface, first), SurfaceRow(surface, last - 1));
  const int32_t b =
      std::min(std::max(SurfaceRow(surface, first), SurfaceRow(surface, last - 1)) + 3, rows_);
  const int32_t m = b - a;
  SwsContext*& scaler = scalers_[m];
  scaler = sws_getCachedContext(scaler, format_.width, m, AV_PIX_FMT_BGR24, format_.width, m,
                                AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  // The surface pads its rows to four bytes; the conversion takes them packed.
  source_.resize(surfaceRow * m + kRowSlack);
  for (int32_t y = 0; y < m; ++y) {
    std::memcpy(source_.data() + y * surfaceRow,
                surface.Pixels() + static_cast<size_t>(a + y) * surface.Stride(), surfaceRow);
  }
  const int dstStride = (format_.width * 2 + kRowSlack + 63) & ~63;
  converted_.resize(static_cast<size_t>(dstStride) * m);
  const uint8_t* src[4] = {source_.data(), nullptr, nullptr, nullptr};
  int srcStride[4] = {static_cast<int>(surfaceRow), 0, 0, 0};
  uint8_t* dst[4] = {converted_.data(), nullptr, nullptr, nullptr};
  int dstStrides[4] = {dstStride, 0, 0, 0};
  sws_scale(scaler, src, srcStride, 0, m, dst, dstStrides);
  for (int32_t r = first; r < last; ++r) {
    std::memcpy(out + (r - first) * rowBytes_,
                converted_.data() + static_cast<size_t>(SurfaceRow(surface, r) - a) * dstStride,
                rowBytes_);
  }
  return true;
}

bool IdleFrameCache::SameFormat(const CameraFormat& format) const {
  return format.width == format_.width && format.height == format_.height &&
         format.code == format_.code;
}

bool IdleFrameCache::Complete(const CameraFormat& format) const {
  return SameFormat(format) && !frame_.empty();
}

void IdleFrameCache::KeepBand(const uint8_t* rows, int chosen) {
  const size_t columns = columnLast_ - columnFirst_;
  std::vector<uint8_t>& band = bands_[chosen];
  band.resize(static_cast<size_t>(bandLast_ - bandFirst_) * columns);
  for (int32_t r = 0; r < bandLast_ - bandFirst_; ++r) {
    std::memcpy(band.data() + r * columns, rows + r * rowBytes_ + columnFirst_, columns);
  }
}

bool IdleFrameCache::MakeBand(platform::Canvas& surface, int chosen) {
  DrawIdleScreenFrame(surface, animation_, chosen);
  std::vector<uint8_t> rows(static_cast<size_t>(bandLast_ - bandFirst_) * rowBytes_);
  if (!Convert(surface, bandFirst_, bandLast_, rows.data())) return false;
  KeepBand(rows.data(), chosen);
  return true;
}

const uint8_t* IdleFrameCache::Frame(platform::Canvas* surface, const CameraFormat& format,
                                     double nowSeconds, int32_t* size) {
  *size = 0;
  const int32_t rows = format.height < 0 ? -format.height : format.height;
  if (format.width <= 0 || rows <= 0) return nullptr;
  if (surface == nullptr ? !Complete(format)
                         : surface->Width() != format.width || surface->Height() != rows) {
    return nullptr;
  }
  if (!SameFormat(format)) {
    Clear();
    format_ = format;
    rows_ = rows;
    rowBytes_ = static_cast<size_t>(format.width) * (format.code == kPixelRgb24 ? 3 : 2);
    int top = 0, bottom = 0;
    IdleAnimationRows(animation_, rows, &top, &bottom);
    // The same rows in the frame's own row order.
    bool flipped = format.code == kPixelRgb24 && !surface->TopDown();
    bandFirst_ = flipped ? rows - bottom : top;
    bandLast_ = flipped ? rows - top : bottom;
    // The columns, widened by a margin and to whole pixel pairs: a YUY2
    // pixel pair shares its chroma, and the conversion may reach next to it.
    int left = 0, right = 0;
    IdleAnimationColumns(animation_, format.width, &left, &right);
    if (left < right) {
      left = std::max(left - kColumnMargin, 0) & ~1;
      right = std::min((right + kColumnMargin + 1) & ~1, format.width);
    }
    const size_t pixel = format.code == kPixelRgb24 ? 3 : 2;
    columnFirst_ = static_cast<size_t>(left) * pixel;
    columnLast_ = static_cast<size_t>(right) * pixel;
  }
  const int chosen = IdleFrameAt(animation_, nowSeconds);
  if (frame_.empty()) {
    // The first picture of this format is made whole, and the band of every
    // other animation frame with it, so that the surface is not needed again
    // until the format changes.
    const int frames = animation_ == nullptr ? 0 : static_cast<int>(animation_->frames.size());
    for (int i = 0; i < frames; ++i) {
      if (i != chosen && !MakeBand(*surface, i)) {
        bands_.clear();
        return nullptr;
      }
    }
    DrawIdleScreenFrame(*surface, animation_, chosen);
    frame_.resize(rowBytes_ * rows_);
    if (!Convert(*surface, 0, rows_, frame_.data())) {
      frame_.clear();
      bands_.clear();
      return nullptr;
    }
    // The whole-frame scratch is not needed again until the format changes.
    std::vector<uint8_t>().swap(source_);
    std::vector<uint8_t>().swap(converted_);
    KeepBand(frame_.data() + static_cast<size_t>(bandFirst_) * rowBytes_, chosen);
    shown_ = chosen;
    generation_ = gGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
  } else if (chosen != shown_) {
    auto found = bands_.find(chosen);
    if (found == bands_.end()) {
      // An animation frame made when the format's pictures were (no frames
      // are added later); kept for a caller that passes a surface anyway.
      if (surface == nullptr || !MakeBand(*surface, chosen)) return nullptr;
      found = bands_.find(chosen);
    }
    const size_t columns = columnLast_ - columnFirst_;
    uint8_t* row = frame_.data() + static_cast<size_t>(bandFirst_) * rowBytes_ + columnFirst_;
    for (int32_t r = 0; r < bandLast_ - bandFirst_; ++r, row += rowBytes_) {
      std::memcpy(row, found->second.data() + r * columns, columns);
    }
    shown_ = chosen;
  }
  *size = static_cast<int32_t>(rowBytes_ * rows_);
  return frame_.data();
}

IdleFrameTag IdleFrameCache::Tag() const {
  IdleFrameTag tag;
  if (generation_ == 0 || frame_.empty()) return tag;
  tag.generation = generation_;
  tag.frame = shown_;
  tag.bandOffset = static_cast<size_t>(bandFirst_) * rowBytes_;
  tag.bandBytes = static_cast<size_t>(bandLast_ - bandFirst_) * rowBytes_;
  return tag;
}

}  // namespace zelvo::output
