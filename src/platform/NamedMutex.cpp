#include "platform/NamedMutex.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/SyncObjectFile.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zelvo::platform {

namespace {

constexpr uint32_t kMutexMagic = kSyncMagicFamily | 0x01;

// The shared memory of one named mutex.
struct SharedMutex {
  SyncObjectHeader header;
  pthread_mutex_t mutex;  // process-shared and robust
};

bool InitialiseMutex(void* memory) {
  auto* shared = static_cast<SharedMutex*>(memory);
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&shared->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

timespec RealtimeDeadline(int timeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  long long nanoseconds = deadline.tv_nsec + static_cast<long long>(timeoutMs % 1000) * 1000000LL;
  deadline.tv_sec += timeoutMs / 1000 + static_cast<time_t>(nanoseconds / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  return deadline;
}

// A number for the calling thread that no other thread of this process ever
// gets (thread ids are reused once a thread has ended).
uint64_t ThisThread() {
  static std::atomic<uint64_t> next{1};
  // Relaxed: only uniqueness matters.
  thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// Which thread of this process holds each shared mutex and how many times it
// has locked it: a Windows mutex may be locked again by its holder and is
// released by its holder only. Every opening of one object in this process
// shares one mapping, so the mapping's address identifies the object.
struct Holder {
  pid_t process = 0;  // the process that recorded it (a forked child holds nothing)
  uint64_t thread = 0;
  int depth = 0;
};

struct HolderTable {
  std::mutex lock;
  std::unordered_map<const SharedMutex*, Holder> holders;  // guarded by lock
};

HolderTable& Holders() {
  static HolderTable* table = new HolderTable;  // used until exit, like the mappings
  return *table;
}

// ThreadSanitizer learns of a lock from pthread_mutex_timedlock only when it
// returns 0; a lock taken over from a dead holder is announced by hand.
void AnnounceTakeover([[maybe_unused]] pthread_mutex_t* mutex) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
#endif
}

// One opening of a named mutex. Lock and Unlock may be called from any
// thread; the mutex belongs to the thread that locked it, as on Windows.
// The object holds only the pointer into the shared mapping, set at creation;
// holders are recorded in Holders().
class SharedNamedMutex final : public NamedMutex {
 public:
  explicit SharedNamedMutex(SharedMutex* shared) : shared_(shared) {}

  bool Lock(int timeoutMs) override {
    if (shared_ == nullptr) return false;
    HolderTable& table = Holders();
    const pid_t process = getpid();
    const uint64_t thread = ThisThread();
    {
      std::lock_guard<std::mutex> guard(table.lock);
      Holder& holder = table.holders[shared_];
      if (holder.process == process && holder.thread == thread && holder.depth > 0) {
        ++holder.depth;  // already ours: lock again
        return true;
      }
    }
    // Try first: a mutex left by a holder that has died is then taken at once.
    int result = pthread_mutex_trylock(&shared_->mutex);
    if (result == EBUSY && timeoutMs > 0) {
      timespec deadline = RealtimeDeadline(timeoutMs);
      result = pthread_mutex_timedlock(&shared_->mutex, &deadline);
      if (result == EOWNERDEAD) AnnounceTakeover(&shared_->mutex);
    }
    if (result == EOWNERDEAD) {
      // The holder died: what it guarded is ours now, and the mutex usable again.
      result = pthread_mutex_consistent(&shared_->mutex);
    }
    if (result != 0) return false;
    std::lock_guard<std::mutex> guard(table.lock);
    table.holders[shared_] = Holder{process, thread, 1};
    return true;
  }

  void Unlock() override {
    if (shared_ == nullptr) return;
    HolderTable& table = Holders();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.holders.find(shared_);
    if (found == table.holders.end()) return;
    Holder& holder = found->second;
    // Only the holding thread releases it, once per Lock.
    if (holder.process != getpid() || holder.thread != ThisThread() || holder.depth <= 0) return;
    if (--holder.depth > 0) return;
    table.holders.erase(found);
    pthread_mutex_unlock(&shared_->mutex);
  }

 private:
  SharedMutex* const shared_;  // null: the object could not be made
};

}  // namespace

std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name) {
  void* memory = MapSyncObject(name, sizeof(SharedMutex), kMutexMagic, InitialiseMutex);
  return std::make_unique<SharedNamedMutex>(static_cast<SharedMutex*>(memory));
}

}  // namespace zelvo::platform
