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

// Rows converted at a time while a picture's distinct rows are found: the
// conversion's scratch stays small, never a whole picture.
constexpr int32_t kRowsAtATime = 32;

// FNV-1a over 8-byte words (and the tail byte by byte) of [p, p + n),
// continuing from `h`.
uint64_t HashBytes(uint64_t h, const uint8_t* p, size_t n) {
  constexpr uint64_t kPrime = 1099511628211ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kPrime;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * kPrime;
  return h;
}

// Generations of idle pictures; every cache's every format gets its own.
std::atomic<uint64_t> gGenerations{0};

}  // namespace

IdleFrameCache::~IdleFrameCache() {
  Clear();
}

void IdleFrameCache::Clear() {
  format_ = CameraFormat{0, 0, 0.0f, -1};
  made_ = false;
  shown_ = -1;
  generation_ = 0;
  std::vector<uint8_t>().swap(distinct_);
  std::vector<uint32_t>().swap(rowOf_);
  byHash_ = {};
  bands_.clear();
  ReleaseWhole();
  std::vector<uint8_t>().swap(source_);
  std::vector<uint8_t>().swap(converted_);
  for (auto& [rows, scaler] : scalers_) sws_freeContext(scaler);
  scalers_.clear();
}

void IdleFrameCache::ReleaseWhole() {
  std::vector<uint8_t>().swap(whole_);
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
  return SameFormat(format) && made_;
}

void IdleFrameCache::Begin(const platform::Canvas& surface, const CameraFormat& format,
                           int32_t rows) {
  format_ = format;
  rows_ = rows;
  rowBytes_ = static_cast<size_t>(format.width) * (format.code == kPixelRgb24 ? 3 : 2);
  int top = 0, bottom = 0;
  IdleAnimationRows(animation_, rows, &top, &bottom);
  // The same rows in the frame's own row order.
  bool flipped = format.code == kPixelRgb24 && !surface.TopDown();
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

void IdleFrameCache::KeepBand(const uint8_t* rows, int chosen) {
  const size_t columns = columnLast_ - columnFirst_;
  std::vector<uint8_t>& band = bands_[chosen];
  band.resize(static_cast<size_t>(bandLast_ - bandFirst_) * columns);
  for (int32_t r = 0; r < bandLast_ - bandFirst_; ++r) {
    std::memcpy(band.data() + r * columns, rows + r * rowBytes_ + columnFirst_, columns);
  }
}

void IdleFrameCache::KeepRow(int32_t r, const uint8_t* bytes) {
  // Hashed and compared outside the band's columns when the row is in the
  // band (those bytes are the animation frame's); a row outside the band
  // must match whole.
  const size_t tail = rowBytes_ - columnLast_;
  const uint64_t hash =
      HashBytes(HashBytes(14695981039346656037ull, bytes, columnFirst_), bytes + columnLast_, tail);
  const bool band = InBand(r);
  auto [first, last] = byHash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const uint8_t* kept = distinct_.data() + static_cast<size_t>(it->second) * rowBytes_;
    const bool same = band ? std::memcmp(kept, bytes, columnFirst_) == 0 &&
                                 std::memcmp(kept + columnLast_, bytes + columnLast_, tail) == 0
                           : std::memcmp(kept, bytes, rowBytes_) == 0;
    if (same) {
      rowOf_[static_cast<size_t>(r)] = it->second;
      return;
    }
  }
  const auto index = static_cast<uint32_t>(distinct_.size() / rowBytes_);
  distinct_.insert(distinct_.end(), bytes, bytes + rowBytes_);
  byHash_.emplace(hash, index);
  rowOf_[static_cast<size_t>(r)] = index;
}

bool IdleFrameCache::MakeBand(platform::Canvas& surface, int chosen) {
  DrawIdleScreenFrame(surface, animation_, chosen);
  std::vector<uint8_t> rows(static_cast<size_t>(bandLast_ - bandFirst_) * rowBytes_);
  if (!Convert(surface, bandFirst_, bandLast_, rows.data())) return false;
  KeepBand(rows.data(), chosen);
  return true;
}

bool IdleFrameCache::Make(platform::Canvas& surface, int chosen) {
  // The band of every animation frame but the one shown, then that frame's
  // picture, whose rows are kept once each: the surface is not needed again
  // until the format changes.
  const int frames = animation_ == nullptr ? 0 : static_cast<int>(animation_->frames.size());
  for (int i = 0; i < frames; ++i) {
    if (i != chosen && !MakeBand(surface, i)) return false;
  }
  DrawIdleScreenFrame(surface, animation_, chosen);
  rowOf_.assign(static_cast<size_t>(rows_), 0);
  std::vector<uint8_t> chunk;
  for (int32_t r = 0; r < rows_;) {
    // The band in one piece (its rows are the chosen frame's band too),
    // other rows a few at a time.
    int32_t end = r < bandFirst_  ? std::min(bandFirst_, r + kRowsAtATime)
                  : r < bandLast_ ? bandLast_
                                  : std::min(rows_, r + kRowsAtATime);
    chunk.resize(static_cast<size_t>(end - r) * rowBytes_);
    if (!Convert(surface, r, end, chunk.data())) return false;
    if (r == bandFirst_ && end == bandLast_) KeepBand(chunk.data(), chosen);
    for (int32_t y = r; y < end; ++y) KeepRow(y, chunk.data() + (y - r) * rowBytes_);
    r = end;
  }
  // A surface so low that the animation is above it has a band of no rows.
  if (chosen >= 0) bands_.try_emplace(chosen);
  distinct_.shrink_to_fit();
  byHash_ = {};
  // The conversion's scratch and scalers (a few MB at 2160p) are not needed
  // again until the format changes.
  std::vector<uint8_t>().swap(source_);
  std::vector<uint8_t>().swap(converted_);
  for (auto& [rows, scaler] : scalers_) sws_freeContext(scaler);
  scalers_.clear();
  return true;
}

bool IdleFrameCache::Show(platform::Canvas* surface, const CameraFormat& format,
                          double nowSeconds) {
  const int32_t rows = format.height < 0 ? -format.height : format.height;
  if (format.width <= 0 || rows <= 0) return false;
  if (surface == nullptr ? !Complete(format)
                         : surface->Width() != format.width || surface->Height() != rows) {
    return false;
  }
  if (!SameFormat(format)) {
    Clear();
    Begin(*surface, format, rows);
  }
  const int chosen = IdleFrameAt(animation_, nowSeconds);
  if (!made_) {
    if (!Make(*surface, chosen)) {
      std::vector<uint8_t>().swap(distinct_);
      byHash_ = {};
      bands_.clear();
      return false;
    }
    made_ = true;
    generation_ = gGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
  } else if (chosen >= 0 && bands_.find(chosen) == bands_.end()) {
    // An animation frame made when the format's pictures were (no frames
    // are added later); kept for a caller that passes a surface anyway.
    if (surface == nullptr || !MakeBand(*surface, chosen)) return false;
  }
  shown_ = chosen;
  return true;
}

const uint8_t* IdleFrameCache::Frame(platform::Canvas* surface, const CameraFormat& format,
                                     double nowSeconds, int32_t* size) {
  *size = 0;
  if (!Show(surface, format, nowSeconds)) return nullptr;
  whole_.resize(static_cast<size_t>(Bytes()));
  WriteWhole(whole_.data());
  *size = Bytes();
  return whole_.data();
}

int32_t IdleFrameCache::Bytes() const {
  return made_ ? static_cast<int32_t>(rowBytes_ * rows_) : 0;
}

void IdleFrameCache::WriteWhole(uint8_t* out) const {
  if (!made_) return;
  for (int32_t r = 0; r < rows_; ++r) {
    std::memcpy(out + static_cast<size_t>(r) * rowBytes_,
                distinct_.data() + static_cast<size_t>(rowOf_[static_cast<size_t>(r)]) * rowBytes_,
                rowBytes_);
  }
  WriteBand(out);
}

void IdleFrameCache::WriteBand(uint8_t* out) const {
  if (!made_) return;
  auto found = bands_.find(shown_);
  if (found == bands_.end()) return;
  const size_t columns = columnLast_ - columnFirst_;
  uint8_t* row = out + static_cast<size_t>(bandFirst_) * rowBytes_ + columnFirst_;
  for (int32_t r = 0; r < bandLast_ - bandFirst_; ++r, row += rowBytes_) {
    std::memcpy(row, found->second.data() + r * columns, columns);
  }
}

size_t IdleFrameCache::KeptBytes() const {
  size_t bytes = distinct_.size() + rowOf_.size() * sizeof(uint32_t);
  for (const auto& [frame, band] : bands_) bytes += band.size();
  return bytes;
}

IdleFrameTag IdleFrameCache::Tag() const {
  IdleFrameTag tag;
  if (!made_) return tag;
  tag.generation = generation_;
  tag.frame = shown_;
  tag.bandOffset = static_cast<size_t>(bandFirst_) * rowBytes_;
  tag.bandBytes = static_cast<size_t>(bandLast_ - bandFirst_) * rowBytes_;
  return tag;
}

}  // namespace zelvo::output
