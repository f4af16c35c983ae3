#include "model/PreviewRingView.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

namespace zelvo::app {
namespace {

constexpr uint32_t kMagic = 0x3152505A;
constexpr size_t kLatestOffset = 32;
constexpr size_t kSequenceOffset = 40;
constexpr uint32_t kMaxSlots = 64;
constexpr uint32_t kMaxSide = 8192;
constexpr int kCopyTries = 4;

uint32_t U32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t U64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The writer updates these words while we read: read each whole, once, with
// acquire ordering, so the frame bytes read after are those it published.
uint64_t Shared64(const unsigned char* p) {
  return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(reinterpret_cast<const uint64_t*>(p)))
      .load(std::memory_order_acquire);
}

}  // namespace

PreviewRingView::~PreviewRingView() {
  Unmap();
}

void PreviewRingView::Unmap() {
  if (map_ != nullptr) munmap(const_cast<unsigned char*>(map_), size_);
  map_ = nullptr;
  size_ = 0;
}

bool PreviewRingView::Map(int fd, uint32_t stride, QString* error) {
  Unmap();
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = tr("the preview area cannot be read: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  const auto size = static_cast<size_t>(info.st_size);
  if (info.st_size < static_cast<off_t>(kSequenceOffset)) {
    *error = tr("the preview area is too small (%1 bytes)").arg(info.st_size);
    return false;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    *error =
        tr("the preview area cannot be mapped: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(map);
  const uint32_t width = U32(p + 8), height = U32(p + 12), rowBytes = U32(p + 16);
  const uint32_t slotCount = U32(p + 20), headerSize = U32(p + 4);
  const uint64_t slotSize = U64(p + 24);
  QString wrong;
  if (U32(p) != kMagic) {
    wrong = tr("it does not start with the preview ring's mark");
  } else if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    wrong = tr("its frame size %1x%2 is not usable").arg(width).arg(height);
  } else if (rowBytes != stride || rowBytes < width * 4) {
    wrong = tr("its rows are %1 bytes apart, not %2").arg(rowBytes).arg(stride);
  } else if (slotCount == 0 || slotCount > kMaxSlots ||
             headerSize < kSequenceOffset + 8ull * slotCount || headerSize > size) {
    wrong = tr("its header (%1 slots, %2 bytes) does not fit").arg(slotCount).arg(headerSize);
  } else if (slotSize < uint64_t{rowBytes} * height || (size - headerSize) / slotSize < slotCount) {
    wrong = tr("its %1 slots do not fit in %2 bytes").arg(slotCount).arg(size);
  }
  if (!wrong.isEmpty()) {
    munmap(map, size);
    *error = tr("the preview area is not a ring of frames: %1").arg(wrong);
    return false;
  }
  map_ = p;
  size_ = size;
  width_ = width;
  height_ = height;
  stride_ = rowBytes;
  slots_ = slotCount;
  headerSize_ = headerSize;
  slotSize_ = slotSize;
  return true;
}

uint64_t PreviewRingView::Newest(uint64_t after, QImage* frame) const {
  if (map_ == nullptr) return 0;
  for (int attempt = 0; attempt < kCopyTries; ++attempt) {
    const uint64_t latest = Shared64(map_ + kLatestOffset);
    if (latest == 0 || latest <= after) return 0;
    const uint64_t slot = (latest - 1) % slots_;
    const unsigned char* sequence = map_ + kSequenceOffset + 8 * slot;
    if (Shared64(sequence) != latest) continue;
    QImage copy(static_cast<int>(width_), static_cast<int>(height_), QImage::Format_RGB32);
    const unsigned char* rows = map_ + headerSize_ + slot * slotSize_;
    for (uint32_t y = 0; y < height_; ++y) {
      std::memcpy(copy.scanLine(static_cast<int>(y)), rows + uint64_t{y} * stride_,
                  size_t{width_} * 4);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (Shared64(sequence) != latest) continue;
    *frame = std::move(copy);
    return latest;
  }
  return 0;
}

}  // namespace zelvo::app
