#include "engine/HostCallbackQueue.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace zelvo::engine {

bool HostCall::IsPhoneReport() const {
  return kind == Kind::kState || kind == Kind::kRelayA || kind == Kind::kRelayB ||
         kind == Kind::kRelayC || kind == Kind::kRelayD;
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
  pending_.push_back(std::move(call));
  changed_.notify_all();
}

bool HostCallbackQueue::MakeRoom(const HostCall& call) {
  if (call.IsPhoneReport()) {
    // The oldest phone report gives way to the newest.
    auto oldest = std::find_if(pending_.begin(), pending_.end(),
                               [](const HostCall& c) { return c.IsPhoneReport(); });
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (oldest == pending_.end()) return false;
    pending_.erase(oldest);
    return true;
  }
  // A list, a status code or a size says what holds now: the pending ones it
  // makes stale go (status codes only the same code, so that the host still
  // sees every change between them). These may exceed the bound by one of
  // each kind and code.
  size_t before = pending_.size();
  pending_.erase(
      std::remove_if(pending_.begin(), pending_.end(),
                     [&](const HostCall& c) {
                       return c.kind == call.kind &&
                              (c.kind != HostCall::Kind::kStatus || c.ints[0] == call.ints[0]);
                     }),
      pending_.end());
  dropped_.fetch_add(before - pending_.size(), std::memory_order_relaxed);
  return true;
}

void HostCallbackQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    closed_ = true;
    pending_.clear();
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Called from inside a callback, which the manual forbids: the thread
      // ends on its own once this callback returns.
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
