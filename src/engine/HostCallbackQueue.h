// Raises one engine's host callbacks on a thread of its own, in the order the
// engine raised them, so that a host whose callback is slow (or stuck) holds
// up only this thread: never a link's receive thread, the worker, the decoder
// or discovery. The queue is bounded: once kBound callbacks are pending it
// coalesces what comes. A value of a control, a relay report, a phone list
// or a video size then takes the place of the oldest pending one of its own
// kind (for StateCallback: of the same control), so the host still ends with
// the newest of each; a status code equal to the last one pending is
// dropped, any other is queued, so every change of status reaches the host
// in order. Only when statuses alone fill the queue do the oldest two go
// (a change and its undoing), which still leaves the newest last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/UiNotifier.h"
#include "zelvo/engine.h"

namespace zelvo::engine {

// The host's callbacks. Each pointer is set by SetCallback on the host thread
// and read (acquire) by the thread that raises the callback.
struct HostCallbacks {
  std::atomic<ZelvoStatusCallback> status{nullptr};
  std::atomic<ZelvoStateCallback> state{nullptr};
  std::atomic<ZelvoVideoSizeCallback> videoSize{nullptr};
  std::atomic<ZelvoPhoneListCallback> phoneList{nullptr};
  std::atomic<ZelvoUiRelayACallback> relayA{nullptr};
  std::atomic<ZelvoUiRelayBCallback> relayB{nullptr};
  std::atomic<ZelvoUiRelayCCallback> relayC{nullptr};
  std::atomic<ZelvoUiRelayDCallback> relayD{nullptr};
};

// One callback to raise, with its arguments after the engine index.
struct HostCall {
  enum class Kind : uint8_t {
    kStatus,     // ints[0]: code
    kState,      // ints[0]: control, ints[1]: value
    kVideoSize,  // ints[0]: width, ints[1]: height
    kPhoneList,  // list: one PhoneListCallback per item, in order
    kRelayA,     // ints[0..3]
    kRelayB,     // floats[0..2], ints[3]
    kRelayC,     // floats[0..3]
    kRelayD,     // ints[0..3]
  };
  Kind kind = Kind::kStatus;
  int32_t ints[4] = {};
  float floats[4] = {};
  std::vector<PhoneListItem> list;

  // Under overload a newer call replaces a pending one that it makes stale:
  // the same kind and, for kState, the same control. Statuses never do (see
  // HostCallbackQueue).
  bool Replaces(const HostCall& older) const;
};

class HostCallbackQueue {
 public:
  // Pending callbacks beyond which new ones are coalesced. The queue holds
  // at most about twice this many: kBound statuses, plus up to kBound other
  // calls, each kind and control beyond the bound only once. 1024 is seconds
  // of an engine's callbacks at their busiest (a status per link event, lists
  // at most four a second), so a host that is only slow loses nothing, while
  // one that stopped reading holds the process to a few hundred kilobytes.
  static constexpr size_t kBound = 1024;

  // `callbacks` outlives the queue. Starts the delivery thread; without one
  // (the system is out of threads) every callback is raised on the thread
  // that pushes it.
  HostCallbackQueue(int32_t engineIndex, const HostCallbacks& callbacks);
  ~HostCallbackQueue();
  HostCallbackQueue(const HostCallbackQueue&) = delete;
  HostCallbackQueue& operator=(const HostCallbackQueue&) = delete;

  // Any thread; returns at once (the queue lock is a leaf: callers may hold
  // the directory lock). Ignored once closed.
  void Push(HostCall call);

  // Any thread but the delivery thread: drops what is pending and waits for a
  // callback under way to return; nothing is raised afterwards. On the
  // delivery thread (a callback destroying its own engine, which the manual
  // forbids) the thread cannot wait for itself: it is detached, and the
  // queue must outlive the callback under way, which the engine cannot
  // promise; the host's behaviour is then undefined.
  void Close();

  // Any thread: waits until nothing is pending or under way. False at the
  // time-out.
  bool WaitUntilIdle(int timeoutMs);
  // Callbacks dropped or replaced because the host fell behind.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void ThreadMain();
  // Delivery thread (or the pushing thread without one): raises `call`
  // through the pointer set now; a callback cleared meanwhile is skipped.
  void Deliver(const HostCall& call) const;
  // Under lock_, with kBound calls or more pending: makes room for `call`.
  // False when `call` itself is dropped.
  bool MakeRoom(const HostCall& call);

  const int32_t engineIndex_;
  const HostCallbacks& callbacks_;

  mutable std::mutex lock_;  // guards pending_, pendingStatuses_, closed_, busy_
  std::condition_variable changed_;
  std::deque<HostCall> pending_;
  size_t pendingStatuses_ = 0;  // how many of pending_ are kStatus
  bool closed_ = false;
  bool busy_ = false;  // the delivery thread is raising a callback
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;  // started by the constructor, joined by Close
};

}  // namespace zelvo::engine
