#include "PreviewRingReader.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zelvo::previewring {
namespace {

constexpr int kCopyTries = 8;

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t U64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The writer updates these words while we read: read each whole, once, with
// acquire ordering, so the frame bytes read after are those it published.
uint64_t Shared64(const uint8_t* p) {
  return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(reinterpret_cast<const uint64_t*>(p)))
      .load(std::memory_order_acquire);
}

// Why the header cannot describe an area of `size` bytes; empty when it can.
// Every product is of numbers bounded first, and the slots are fitted by
// division, so no value in the header can wrap the arithmetic.
std::string HeaderProblem(const uint8_t* p, size_t size, uint32_t stride) {
  const uint32_t width = U32(p + 8), height = U32(p + 12), rowBytes = U32(p + 16);
  const uint32_t slots = U32(p + 20), headerSize = U32(p + 4);
  const uint64_t slotSize = U64(p + 24);
  if (U32(p) != kMagic) return "it does not start with the preview ring's mark";
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return "its frame size " + std::to_string(width) + "x" + std::to_string(height) +
           " is not usable";
  }
  if ((stride != 0 && rowBytes != stride) || rowBytes < width * 4) {
    return "its rows are " + std::to_string(rowBytes) + " bytes apart, not " +
           std::to_string(stride != 0 ? stride : width * 4);
  }
  if (slots == 0 || slots > kMaxSlots || headerSize < kSequenceOffset + 8ull * slots ||
      headerSize > size) {
    return "its header (" + std::to_string(slots) + " slots, " + std::to_string(headerSize) +
           " bytes) does not fit";
  }
  // rowBytes < 2^32 and height <= kMaxSide: the product fits 64 bits.
  if (slotSize < uint64_t{rowBytes} * height || (size - headerSize) / slotSize < slots) {
    return "its " + std::to_string(slots) + " slots do not fit in " + std::to_string(size) +
           " bytes";
  }
  return "";
}

}  // namespace

PreviewRingReader::~PreviewRingReader() {
  Unmap();
}

void PreviewRingReader::Unmap() {
  if (map_ != nullptr) munmap(const_cast<uint8_t*>(map_), size_);
  map_ = nullptr;
  size_ = 0;
  width_ = height_ = stride_ = slots_ = headerSize_ = 0;
  slotSize_ = 0;
}

bool PreviewRingReader::Map(int fd, uint32_t stride, std::string* error) {
  Unmap();
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = std::string("the preview area cannot be read: ") + strerror(errno);
    return false;
  }
  if (info.st_size < static_cast<off_t>(kSequenceOffset)) {
    *error = "the preview area is too small (" + std::to_string(info.st_size) + " bytes)";
    return false;
  }
  const auto size = static_cast<size_t>(info.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    *error = std::string("the preview area cannot be mapped: ") + strerror(errno);
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(map);
  if (std::string wrong = HeaderProblem(p, size, stride); !wrong.empty()) {
    munmap(map, size);
    *error = "the preview area is not a ring of frames: " + wrong;
    return false;
  }
  map_ = p;
  size_ = size;
  width_ = U32(p + 8);
  height_ = U32(p + 12);
  stride_ = U32(p + 16);
  slots_ = U32(p + 20);
  headerSize_ = U32(p + 4);
  slotSize_ = U64(p + 24);
  return true;
}

uint64_t PreviewRingReader::LatestNumber() const {
  return map_ != nullptr ? Shared64(map_ + kLatestOffset) : 0;
}

uint64_t PreviewRingReader::CopyNewest(uint64_t after, uint8_t* rows, size_t pitch) const {
  if (map_ == nullptr) return 0;
  for (int attempt = 0; attempt < kCopyTries; ++attempt) {
    const uint64_t latest = Shared64(map_ + kLatestOffset);
    if (latest == 0 || latest <= after) return 0;
    const uint64_t slot = (latest - 1) % slots_;
    const uint8_t* sequence = map_ + kSequenceOffset + 8 * slot;
    if (Shared64(sequence) != latest) continue;
    // Inside the area: slot < slots_ <= (size_ - headerSize_) / slotSize_,
    // and a frame (stride_ × height_) fits a slot; both checked at Map.
    const uint8_t* from = map_ + headerSize_ + slot * slotSize_;
    for (uint32_t y = 0; y < height_; ++y) {
      std::memcpy(rows + size_t{y} * pitch, from + uint64_t{y} * stride_, size_t{width_} * 4);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (Shared64(sequence) == latest) return latest;
  }
  return 0;
}

uint64_t PreviewRingReader::Latest(std::vector<uint8_t>* frame) const {
  if (map_ == nullptr) return 0;
  frame->resize(size_t{stride_} * height_);
  return CopyNewest(0, frame->data(), stride_);
}

}  // namespace zelvo::previewring
