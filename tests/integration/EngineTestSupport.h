// Helpers for tests that drive an Engine object directly against the phone
// simulator: phone ids, reporting a simulator on loopback as a discovery
// would, the simulator's JSON events, and a log of what the host's callbacks
// heard.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "link/PhoneId.h"
#include "platform/SocketAddress.h"

namespace zelvo::test {

// An id whose first and last bytes are given, the rest zero.
inline link::PhoneId MakePhoneId(uint8_t first, uint8_t last) {
  link::PhoneId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

// Reports a phone listening on 127.0.0.1:`port` to the engine, as a network
// announcement of kind 7 would.
inline void AnnounceOnLoopback(engine::Engine& e, const link::PhoneId& id, uint16_t port) {
  platform::SocketAddress4 a = platform::Loopback4(port);
  e.PhoneFound(id, 7, "", reinterpret_cast<platform::SocketAddress*>(&a),
               platform::ToNetworkOrder(port));
}

// True when the simulator's JSON line `j` is the event `event`.
inline bool IsEvent(const nlohmann::json& j, const char* event) {
  return j.value("event", "") == event;
}

// What the host hears, as text lines, with a way to wait for one. The
// callbacks below add to it from the engine's threads.
class HostLog {
 public:
  static HostLog& Get() {
    static HostLog log;
    return log;
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& line, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.clear();
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(lock_);
    std::string s;
    for (const std::string& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex lock_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// "status E CODE"
inline void LogStatus(int32_t e, int32_t code) {
  HostLog::Get().Add("status " + std::to_string(e) + " " + std::to_string(code));
}
// "phone E POSITION KEY NAME CONNECTED"
inline void LogPhone(int32_t e, int32_t position, const char* key, const char* name,
                     int32_t connected) {
  HostLog::Get().Add("phone " + std::to_string(e) + " " + std::to_string(position) + " " + key +
                     " " + name + " " + std::to_string(connected));
}

}  // namespace zelvo::test
