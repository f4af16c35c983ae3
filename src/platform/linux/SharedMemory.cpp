#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvo::platform {
namespace {

class MappedMemory : public SharedMemory {
 public:
  MappedMemory(UniqueFd fd, uint8_t* data, size_t size)
      : fd_(std::move(fd)), data_(data), size_(size) {}
  ~MappedMemory() override { munmap(data_, size_); }
  uint8_t* Data() const override { return data_; }
  size_t Size() const override { return size_; }
  int Descriptor() const override { return fd_.get().value; }
  void Discard(size_t offset, size_t bytes) override {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t first = (offset + page - 1) / page * page;
    const size_t end = std::min(offset + bytes, size_) / page * page;
    if (first >= end) return;
    // The pages leave the file itself, so the peer's mapping lets go of them too.
    (void)fallocate(fd_.get().value, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(first), static_cast<off_t>(end - first));
  }

 private:
  UniqueFd fd_;
  uint8_t* const data_;
  const size_t size_;
};

}  // namespace

std::unique_ptr<SharedMemory> CreateSharedMemory(size_t bytes) {
  if (bytes == 0) return nullptr;
  UniqueFd fd(Fd(memfd_create("zelvo-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!fd) return nullptr;
  int raw = fd.get().value;
  // The size must be set before the seals, which forbid any later ftruncate that changes it;
  // F_SEAL_SEAL then keeps the set of seals as it is.
  if (ftruncate(raw, static_cast<off_t>(bytes)) != 0 ||
      fcntl(raw, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return nullptr;
  }
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, raw, 0);
  if (data == MAP_FAILED) return nullptr;
  return std::make_unique<MappedMemory>(std::move(fd), static_cast<uint8_t*>(data), bytes);
}

std::unique_ptr<SharedMemory> MapSharedMemory(UniqueFd fd, size_t bytes, std::string* error) {
  if (!fd || bytes == 0) {
    *error = "no memory";
    return nullptr;
  }
  int raw = fd.get().value;
  // Only a sealed size keeps every mapped page there for as long as we read it.
  int seals = fcntl(raw, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *error = "the memory is not sealed against shrinking";
    return nullptr;
  }
  struct stat info {};
  // A larger file is accepted, and just its first `bytes` bytes are mapped.
  if (fstat(raw, &info) != 0 || info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) < bytes) {
    *error = "the memory is smaller than its slots";
    return nullptr;
  }
  void* data = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, raw, 0);
  if (data == MAP_FAILED) {
    *error = std::string("mmap: ") + strerror(errno);
    return nullptr;
  }
  return std::make_unique<MappedMemory>(std::move(fd), static_cast<uint8_t*>(data), bytes);
}

}  // namespace zelvo::platform
