#include "platform/SyncObjectFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace zelvo::platform {

namespace {

constexpr std::string_view kLocalPrefix = "Local\\";
// Creation holds the flock only while it sets up a few bytes; a holder that
// keeps it this long is stuck, and the object is then treated as unusable.
constexpr double kFlockTimeoutSeconds = 5.0;
constexpr int kFlockRetryMs = 1;

// Releases the flock when creation ends, however it ends.
struct FlockReleaser {
  using pointer = Fd;
  void operator()(Fd fd) const { flock(fd.value, LOCK_UN); }
};

bool LockFile(int fd) {
  double deadline = MonotonicSeconds() + kFlockTimeoutSeconds;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (MonotonicSeconds() > deadline) return false;
    SleepMs(kFlockRetryMs);
  }
  return true;
}

// Every mapping made in this process, by file identity. A mapped file keeps
// its inode alive, so an identity in this table is never reused by another file.
struct MappingTable {
  std::mutex lock;
  struct Mapping {
    void* memory;
    size_t size;
  };
  std::map<std::pair<dev_t, ino_t>, Mapping> mappings;  // guarded by `lock`
};

MappingTable& Mappings() {
  static MappingTable* table = new MappingTable;  // never destroyed: used until exit
  return *table;
}

}  // namespace

std::string SyncObjectName(const std::string& name) {
  std::string rest = name.rfind(kLocalPrefix, 0) == 0 ? name.substr(kLocalPrefix.size()) : name;
  if (rest.empty()) return {};
  for (char c : rest) {
    bool usable = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
    if (!usable) return {};
  }
  return rest;
}

void* MapSyncObject(const std::string& name, size_t size, uint32_t magic,
                    const std::function<bool(void* memory)>& initialise) {
  std::string objectName = SyncObjectName(name);
  if (objectName.empty() || size < sizeof(SyncObjectHeader)) return nullptr;
  std::string runtime = RuntimeDirectory();
  if (runtime.empty()) return nullptr;  // refused: it could be someone else's
  std::string folder = runtime + "/sync";
  if (!MakeDirectories(folder, 0700)) return nullptr;
  std::string path = folder + "/" + objectName;

  int rawFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (rawFd < 0) return nullptr;
  UniqueFd fd{Fd(rawFd)};
  if (!LockFile(fd.get().value)) return nullptr;
  std::unique_ptr<Fd, FlockReleaser> flockHeld(fd.get());

  struct stat info {};
  if (fstat(fd.get().value, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;

  MappingTable& table = Mappings();
  std::lock_guard<std::mutex> guard(table.lock);
  auto key = std::make_pair(info.st_dev, info.st_ino);
  void* memory = nullptr;
  if (auto found = table.mappings.find(key); found != table.mappings.end()) {
    if (found->second.size < size) return nullptr;  // mapped smaller, as another kind
    memory = found->second.memory;
  } else {
    if (static_cast<size_t>(info.st_size) < size &&
        ftruncate(fd.get().value, static_cast<off_t>(size)) != 0) {
      return nullptr;
    }
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get().value, 0);
    if (memory == MAP_FAILED) return nullptr;
    table.mappings.emplace(key, MappingTable::Mapping{memory, size});
  }

  auto* header = static_cast<SyncObjectHeader*>(memory);
  uint32_t found = header->magic.load(std::memory_order_acquire);
  if (found == magic && header->size == size) return memory;
  // Another kind of object already lives under this name: like Windows, refuse it.
  if ((found & kSyncMagicFamilyMask) == kSyncMagicFamily && found != magic) return nullptr;
  // New or damaged: set it up while the flock keeps every other opener out.
  header->magic.store(0, std::memory_order_relaxed);
  if (!initialise(memory)) return nullptr;
  header->size = static_cast<uint32_t>(size);
  header->magic.store(magic, std::memory_order_release);
  return memory;
}

}  // namespace zelvo::platform
