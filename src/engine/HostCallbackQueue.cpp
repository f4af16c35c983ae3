#include "engine/HostCallbackQueue.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace zelvo::engine {

bool HostCall::Replaces(const HostCall& older) const {
  if (kind != older.kind || kind == Kind::kStatus) return false;
  return kind != Kind::kState || ints[0] == older.ints[0];
}

HostCallbackQueue::HostCallbackQueue(int32_t engineIndex, const HostCallbacks& callbacks)
    : engineIndex_(engineIndex), callbacks_(callbacks) {
  try {
    thread_ = std::thread(&HostCallbackQueue::ThreadMain, this);
  } catch (const std::system_error&) {
    // No thread: Push raises each callback on its own thread, as it comes.
  }
}

HostCallbackQueue::~HostCallbackQueue() {
  Close();
}

void HostCallbackQueue::Push(HostCall call) {
  if (!thread_.joinable()) {
    bool closed;
    {
      std::lock_guard<std::mutex> lock(lock_);
      closed = closed_;
    }
    if (!closed) Deliver(call);
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (closed_) return;
  if (pending_.size() >= kBound && !MakeRoom(call)) return;
  if (call.kind == HostCall::Kind::kStatus) ++pendingStatuses_;
  pending_.push_back(std::move(call));
  changed_.notify_all();
}

bool HostCallbackQueue::MakeRoom(const HostCall& call) {
  if (call.kind == HostCall::Kind::kStatus) {
    // The host must see every change of status, in order, and end with the
    // newest: only a repeat of the status queued last says nothing new.
    auto last = std::find_if(pending_.rbegin(), pending_.rend(),
                             [](const HostCall& c) { return c.kind == HostCall::Kind::kStatus; });
    if (last != pending_.rend() && last->ints[0] == call.ints[0]) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (pendingStatuses_ < kBound) return true;
    // Statuses alone fill the queue, each one a change: the oldest two (a
    // change and its undoing) go, so the newest is still last.
    for (int n = 0; n < 2; ++n) {
      auto oldest = std::find_if(pending_.begin(), pending_.end(), [](const HostCall& c) {
        return c.kind == HostCall::Kind::kStatus;
      });
      pending_.erase(oldest);
      --pendingStatuses_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
  // The oldest pending call that this one makes stale goes. Without one it
  // is still queued: each kind and control is over the bound at most once.
  auto stale = std::find_if(pending_.begin(), pending_.end(),
                            [&](const HostCall& c) { return call.Replaces(c); });
  if (stale != pending_.end()) {
    pending_.erase(stale);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void HostCallbackQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    closed_ = true;
    pending_.clear();
    pendingStatuses_ = 0;
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Called from inside a callback, which the manual forbids: the thread
      // cannot join itself. Detached, it returns from the callback into
      // this queue and ends, which is sound only while the queue outlives
      // that callback (see the declaration).
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool HostCallbackQueue::WaitUntilIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pending_.empty() && !busy_; });
}

void HostCallbackQueue::ThreadMain() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return;
    HostCall call = std::move(pending_.front());
    pending_.pop_front();
    if (call.kind == HostCall::Kind::kStatus) --pendingStatuses_;
    busy_ = true;
    lock.unlock();
    Deliver(call);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void HostCallbackQueue::Deliver(const HostCall& c) const {
  const int32_t e = engineIndex_;
  constexpr auto acquire = std::memory_order_acquire;
  switch (c.kind) {
    case HostCall::Kind::kStatus:
      if (auto cb = callbacks_.status.load(acquire)) cb(e, c.ints[0]);
      break;
    case HostCall::Kind::kState:
      if (auto cb = callbacks_.state.load(acquire)) cb(e, c.ints[0], c.ints[1]);
      break;
    case HostCall::Kind::kVideoSize:
      if (auto cb = callbacks_.videoSize.load(acquire)) cb(e, c.ints[0], c.ints[1]);
      break;
    case HostCall::Kind::kPhoneList:
      for (size_t i = 0; i < c.list.size(); ++i) {
        if (auto cb = callbacks_.phoneList.load(acquire)) {
          cb(e, static_cast<int32_t>(i), c.list[i].key.c_str(), c.list[i].name.c_str(),
             c.list[i].connected);
        }
      }
      break;
    case HostCall::Kind::kRelayA:
      if (auto cb = callbacks_.relayA.load(acquire))
        cb(e, c.ints[0], c.ints[1], c.ints[2], c.ints[3]);
      break;
    case HostCall::Kind::kRelayB:
      if (auto cb = callbacks_.relayB.load(acquire)) {
        cb(e, c.floats[0], c.floats[1], c.floats[2], c.ints[3]);
      }
      break;
    case HostCall::Kind::kRelayC:
      if (auto cb = callbacks_.relayC.load(acquire)) {
        cb(e, c.floats[0], c.floats[1], c.floats[2], c.floats[3]);
      }
      break;
    case HostCall::Kind::kRelayD:
      if (auto cb = callbacks_.relayD.load(acquire))
        cb(e, c.ints[0], c.ints[1], c.ints[2], c.ints[3]);
      break;
  }
}

}  // namespace zelvo::engine
