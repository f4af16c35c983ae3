// A link listener for transport tests: records what a transport reports
// (from the transport's own thread) and lets the test thread wait for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "link/Transport.h"

namespace zelvo::test {

class TransportRecorder : public link::LinkListener {
 public:
  void FirstMessage(link::Transport&) override { Add("first"); }
  void Failed(link::Transport&) override { Add("failed"); }
  void Ended(link::Transport&) override { Add("ended"); }
  void Message(link::Transport&, const uint8_t* m, int32_t length) override {
    std::lock_guard<std::mutex> lock(lock_);
    messages_.emplace_back(m, m + length);
    events_.push_back("message");
    cv_.notify_all();
  }
  // True once `event` ("first", "failed", "ended", "message") was reported
  // at least `count` times.
  bool WaitFor(const std::string& event, size_t count = 1, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_;
  }
  std::vector<std::vector<uint8_t>> Messages() {
    std::lock_guard<std::mutex> lock(lock_);
    return messages_;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(lock_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::mutex lock_;  // guards events_ and messages_
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::vector<uint8_t>> messages_;
};

}  // namespace zelvo::test
