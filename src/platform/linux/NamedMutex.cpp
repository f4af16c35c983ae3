#include "platform/NamedMutex.h"

#include <pthread.h>
#include <time.h>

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
// gets (thread ids are reused once a thread has ended). A forked child's
// thread gets a fresh one: it holds none of the mutexes its parent held.
std::atomic<uint64_t> nextThread{1};

uint64_t& ThreadNumber() {
  // Relaxed: only uniqueness matters.
  thread_local uint64_t number = nextThread.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void RenumberForkedChild() {
  // The child has this one thread.
  ThreadNumber() = nextThread.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ThisThread() {
  static const int registered = pthread_atfork(nullptr, nullptr, RenumberForkedChild);
  (void)registered;
  return ThreadNumber();
}

// Which thread of this process holds a shared mutex and how many times it has
// locked it: a Windows mutex may be locked again by its holder and is
// released by its holder only. Every opening of one object in this process
// shares one mapping and so one Holder, found once when the opening is made.
struct Holder {
  // The holding thread's number, 0 when no thread of this process holds it.
  // Only the holder stores its own number (after locking) and clears it
  // (before unlocking), so a thread reading its own number here knows it
  // holds the mutex; relaxed loads suffice for that.
  std::atomic<uint64_t> thread{0};
  int depth = 0;  // written only by the holding thread
};

// The Holder of each mapping, made on first opening and kept, like the
// mappings, until the process ends.
Holder* HolderOf(const SharedMutex* shared) {
  static std::mutex lock;
  static auto* holders = new std::unordered_map<const SharedMutex*, Holder*>;  // guarded by lock
  std::lock_guard<std::mutex> guard(lock);
  Holder*& holder = (*holders)[shared];
  if (holder == nullptr) holder = new Holder;
  return holder;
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
// The object holds the pointers into the shared mapping and to the mapping's
// Holder, both set at creation.
class SharedNamedMutex final : public NamedMutex {
 public:
  explicit SharedNamedMutex(SharedMutex* shared)
      : shared_(shared), holder_(shared != nullptr ? HolderOf(shared) : nullptr) {}

  bool Lock(int timeoutMs) override {
    if (shared_ == nullptr) return false;
    const uint64_t thread = ThisThread();
    if (holder_->thread.load(std::memory_order_relaxed) == thread) {
      ++holder_->depth;  // already ours: lock again
      return true;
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
    // A thread of this process that ended holding it left its number behind:
    // the mutex was taken over above, and the record is ours now.
    holder_->depth = 1;
    holder_->thread.store(thread, std::memory_order_relaxed);
    return true;
  }

  void Unlock() override {
    if (shared_ == nullptr) return;
    // Only the holding thread releases it, once per Lock.
    if (holder_->thread.load(std::memory_order_relaxed) != ThisThread() || holder_->depth <= 0) {
      return;
    }
    if (--holder_->depth > 0) return;
    holder_->thread.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&shared_->mutex);
  }

 private:
  SharedMutex* const shared_;  // null: the object could not be made
  Holder* const holder_;       // the mapping's; null with shared_
};

}  // namespace

std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name) {
  void* memory = MapSyncObject(name, sizeof(SharedMutex), kMutexMagic, InitialiseMutex);
  return std::make_unique<SharedNamedMutex>(static_cast<SharedMutex*>(memory));
}

}  // namespace zelvo::platform
