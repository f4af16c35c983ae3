#include "platform/NamedEvent.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/SyncObjectFile.h"

namespace zelvo::platform {

namespace {

constexpr uint32_t kEventMagic = kSyncMagicFamily | 0x02;

// The shared memory of one named event: a single word, bit 0 the flag and
// the bits above it a count of Set calls. Waiters sleep on the word with a
// futex. (A process-shared pthread condition variable is not used: in glibc
// a waiter killed in the middle of its wait leaves the variable's group
// counters behind, and every later broadcast then blocks without end.)
struct SharedEvent {
  SyncObjectHeader header;
  std::atomic<uint32_t> word;
};

constexpr uint32_t kSetBit = 1;

bool InitialiseEvent(void* memory) {
  static_cast<SharedEvent*>(memory)->word.store(0, std::memory_order_relaxed);
  return true;
}

uint32_t* FutexWord(std::atomic<uint32_t>* word) {
  return reinterpret_cast<uint32_t*>(word);
}

double MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One opening of a named event. Wait, Set and Reset may be called from any
// thread of any process; the shared word is only touched atomically.
class SharedNamedEvent final : public NamedEvent {
 public:
  explicit SharedNamedEvent(SharedEvent* shared) : shared_(shared) {}

  bool Wait(int timeoutMs) override {
    if (shared_ == nullptr) return false;
    // Acquire: a waiter that sees the flag also sees what the setter wrote before Set.
    const uint32_t start = shared_->word.load(std::memory_order_acquire);
    if (start & kSetBit) return true;
    const double deadline = MonotonicNow() + (timeoutMs > 0 ? timeoutMs : 0) / 1000.0;
    uint32_t current = start;
    while (true) {
      double remaining = deadline - MonotonicNow();
      if (remaining <= 0) return false;
      timespec relative{
          static_cast<time_t>(remaining),
          static_cast<long>((remaining - static_cast<double>(static_cast<time_t>(remaining))) *
                            1e9)};
      // Shared futex (no FUTEX_PRIVATE_FLAG): the word lives in a file mapping.
      // Returns at once when the word no longer holds `current`.
      syscall(SYS_futex, FutexWord(&shared_->word), FUTEX_WAIT, current, &relative, nullptr, 0);
      current = shared_->word.load(std::memory_order_acquire);
      // Set, or set and reset again since this wait began: either way released,
      // as a Windows manual-reset event releases every thread waiting when it is set.
      if ((current & kSetBit) || (current >> 1) != (start >> 1)) return true;
    }
  }

  void Set() override {
    if (shared_ == nullptr) return;
    uint32_t old = shared_->word.load(std::memory_order_relaxed);
    // Release: pairs with the waiters' acquire loads.
    while (!shared_->word.compare_exchange_weak(old, (((old >> 1) + 1) << 1) | kSetBit,
                                                std::memory_order_release,
                                                std::memory_order_relaxed)) {
    }
    syscall(SYS_futex, FutexWord(&shared_->word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }

  void Reset() override {
    if (shared_ == nullptr) return;
    shared_->word.fetch_and(~kSetBit, std::memory_order_release);
  }

 private:
  SharedEvent* const shared_;  // null: the event could not be made
};

}  // namespace

std::unique_ptr<NamedEvent> CreateNamedEvent(const std::string& name) {
  void* memory = MapSyncObject(name, sizeof(SharedEvent), kEventMagic, InitialiseEvent);
  return std::make_unique<SharedNamedEvent>(static_cast<SharedEvent*>(memory));
}

}  // namespace zelvo::platform
