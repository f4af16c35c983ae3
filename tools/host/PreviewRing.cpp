/*
 * Creates a shared memory area with a header and a ring of page-aligned frame slots, and copies or
 * scales each published picture into the next slot. Create must succeed before ReadOnlyFd or
 * Publish is of use; Publish does nothing while there is no mapping. Readers share no lock with
 * the writer: the per-slot sequence numbers and `latest` in the header tell them which frame is
 * whole.
 */
#include "PreviewRing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zelvo::host {
namespace {

constexpr uint64_t kPage = 4096;

// Release order makes everything written before the store visible to a reader that loads the value
// with acquire order.
void Store(uint64_t& field, uint64_t value) {
  std::atomic_ref<uint64_t>(field).store(value, std::memory_order_release);
}

}  // namespace

PreviewRing::~PreviewRing() {
  if (map_ != nullptr) munmap(map_, mapSize_);
}

bool PreviewRing::Create(uint32_t width, uint32_t height, std::string* error) {
  if (width == 0 || height == 0 || width > previewring::kMaxSide ||
      height > previewring::kMaxSide) {
    *error = "a preview frame must be 1 to 8192 pixels each way";
    return false;
  }
  const uint64_t frameBytes = static_cast<uint64_t>(width) * 4 * height;
  // Rounds up to whole pages: 100x100 pixels are 40,000 bytes, which take 10 pages, or 40,960
  // bytes.
  slotSize_ = (frameBytes + kPage - 1) / kPage * kPage;
  mapSize_ = previewring::kHeaderSize + slotSize_ * previewring::kSlots;
  fd_.reset(platform::Fd(memfd_create("zelvo-preview", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!fd_) {
    *error = std::string("cannot make the preview's shared memory: ") + strerror(errno);
    return false;
  }
  const int fd = fd_.get().value;
  // The size must be set before the seals, which forbid any later change to it. With the size
  // fixed, a mapping of the area cannot lose pages beneath its user; F_SEAL_SEAL keeps the set of
  // seals itself from changing.
  if (ftruncate(fd, static_cast<off_t>(mapSize_)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *error = std::string("cannot size the preview's shared memory: ") + strerror(errno);
    fd_.reset();
    return false;
  }
  void* map = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    *error = std::string("cannot map the preview's shared memory: ") + strerror(errno);
    fd_.reset();
    return false;
  }
  map_ = map;
  width_ = width;
  height_ = height;
  // Fresh memfd pages read as zero, so the sequence numbers and `latest` start at 0 without being
  // written here.
  previewring::Header* h = Header();
  h->magic = previewring::kMagic;
  h->headerSize = previewring::kHeaderSize;
  h->width = width;
  h->height = height;
  h->stride = width * 4;
  h->slotCount = previewring::kSlots;
  h->slotSize = slotSize_;
  return true;
}

platform::UniqueFd PreviewRing::ReadOnlyFd(std::string* error) const {
  // Through /proc: a descriptor of the same memory opened for reading only,
  // so the client cannot map it writable and scribble on other clients'
  // frames or ours.
  std::string path = "/proc/self/fd/" + std::to_string(fd_.get().value);
  platform::UniqueFd fd(platform::Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd)
    *error = "cannot reopen the preview's shared memory read-only: " + std::string(strerror(errno));
  return fd;
}

void PreviewRing::Publish(const uint8_t* pixels, uint32_t width, uint32_t height, int32_t pitch) {
  if (map_ == nullptr || pixels == nullptr || width == 0 || height == 0 || pitch < 0 ||
      static_cast<uint64_t>(pitch) < static_cast<uint64_t>(width) * 4) {
    return;
  }
  // Frames count from 1, which leaves 0 free to mark a slot without a whole frame. Frame 1 goes
  // into slot 0.
  const uint64_t frame = frames_ + 1;
  const uint32_t slot = static_cast<uint32_t>((frame - 1) % previewring::kSlots);
  previewring::Header* h = Header();
  // Marks the slot as being overwritten before its pixels change; the fence keeps the pixel writes
  // below from overtaking the mark. Otherwise a reader could take a half-written picture for the
  // old frame.
  Store(h->sequence[slot], 0);
  std::atomic_thread_fence(std::memory_order_release);
  uint8_t* to = static_cast<uint8_t*>(map_) + previewring::kHeaderSize + slot * slotSize_;
  const size_t stride = Stride();
  if (width == width_ && height == height_) {
    // Goes row by row because the source pitch may be longer than a row, while the ring's rows are
    // packed.
    for (uint32_t y = 0; y < height_; ++y) {
      std::memcpy(to + y * stride, pixels + static_cast<size_t>(y) * static_cast<size_t>(pitch),
                  stride);
    }
  } else {
    if (columnsFrom_ != width || columns_.size() != width_) {
      columns_.resize(width_);
      for (uint32_t x = 0; x < width_; ++x) {
        // Samples at the middle of each ring pixel: from 8 source columns to 4, the picks are 1,
        // 3, 5 and 7. The result stays below `width`, and 64-bit products cannot overflow. The
        // table is kept until the source width changes.
        columns_[x] = static_cast<uint32_t>((static_cast<uint64_t>(x) * 2 + 1) * width /
                                            (static_cast<uint64_t>(width_) * 2));
      }
      columnsFrom_ = width;
    }
    for (uint32_t y = 0; y < height_; ++y) {
      const uint32_t sy = static_cast<uint32_t>((static_cast<uint64_t>(y) * 2 + 1) * height /
                                                (static_cast<uint64_t>(height_) * 2));
      const uint32_t* from = reinterpret_cast<const uint32_t*>(
          pixels + static_cast<size_t>(sy) * static_cast<size_t>(pitch));
      uint32_t* row = reinterpret_cast<uint32_t*>(to + y * stride);
      for (uint32_t x = 0; x < width_; ++x) row[x] = from[columns_[x]];
    }
  }
  // The slot's number is stored before `latest`, so a reader led to this slot by `latest` finds
  // the frame finished.
  Store(h->sequence[slot], frame);
  Store(h->latest, frame);
  frames_ = frame;
}

}  // namespace zelvo::host
