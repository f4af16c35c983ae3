// Writes one JSON object per line to standard output, flushed at once, so a
// test or a person can follow the simulator while it runs.
#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zelvo::phone {

// Keys keep the order in which they were set, "event" first.
using Json = nlohmann::ordered_json;

class EventLog {
 public:
  explicit EventLog(std::FILE* out) : out_(out) {}

  // An object with "event" set to `name` and "time" to the seconds since start.
  static Json Event(std::string_view name);

  // Any thread; mutex_ keeps lines whole.
  void Write(const Json& event);

 private:
  std::mutex mutex_;
  std::FILE* out_;  // guarded by mutex_
};

}  // namespace zelvo::phone
