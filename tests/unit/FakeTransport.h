// A transport that keeps what is sent through it, for tests of what the
// engine says to a phone.
#pragma once

#include <mutex>
#include <vector>

#include "link/Transport.h"

namespace zelvo::test {

class FakeTransport : public link::Transport {
 public:
  explicit FakeTransport(link::LinkListener* listener = nullptr) : Transport(listener) {}

  bool Send(const void* bytes, int32_t length) override {
    std::lock_guard<std::mutex> lock(lock_);
    if (!accept_) return false;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    sent_.emplace_back(b, b + length);
    return true;
  }
  void CloseSocket() override {}
  void Stop() override {}

  void Refuse() {
    std::lock_guard<std::mutex> lock(lock_);
    accept_ = false;
  }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard<std::mutex> lock(lock_);
    return sent_;
  }

 private:
  std::mutex lock_;
  bool accept_ = true;                      // guarded by lock_
  std::vector<std::vector<uint8_t>> sent_;  // guarded by lock_
};

}  // namespace zelvo::test
