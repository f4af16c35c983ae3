#include "platform/NamedMutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "platform/SyncObjectFile.h"

namespace zelvo::platform {

namespace {

constexpr uint32_t kMutexMagic = kSyncMagicFamily | 0x01;

// The shared memory of one named mutex.
struct SharedMutex {
  SyncObjectHeader header;
  pthread_mutex_t mutex;  // process-shared, robust, recursive like a Windows mutex
};

bool InitialiseMutex(void* memory) {
  auto* shared = static_cast<SharedMutex*>(memory);
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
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

// One opening of a named mutex. Lock and Unlock may be called from any
// thread; the mutex belongs to the thread that locked it, as on Windows.
// The object holds only the pointer into the shared mapping, set at creation.
class SharedNamedMutex final : public NamedMutex {
 public:
  explicit SharedNamedMutex(SharedMutex* shared) : shared_(shared) {}

  bool Lock(int timeoutMs) override {
    if (shared_ == nullptr) return false;
    timespec deadline = RealtimeDeadline(timeoutMs > 0 ? timeoutMs : 0);
    int result = pthread_mutex_timedlock(&shared_->mutex, &deadline);
    if (result == EOWNERDEAD) {
      // The holder died: what it guarded is ours now, and the mutex usable again.
      result = pthread_mutex_consistent(&shared_->mutex);
    }
    return result == 0;
  }

  void Unlock() override {
    // A thread that does not hold the mutex gets EPERM and changes nothing.
    if (shared_ != nullptr) pthread_mutex_unlock(&shared_->mutex);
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
