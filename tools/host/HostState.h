// What the engines last told the host, kept for the `status` command and so
// that the headless host prints a line only when something changed: the
// engines repeat their status and phone list about once a second. Callbacks
// update it on engine threads and the main thread reads it; `lock_` guards
// every field.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::host {

class HostState {
 public:
  static constexpr int kEngines = 4;

  // Each returns true when the report differs from the one before it (the
  // first report of a kind always does). Engine indexes outside 0..3 are
  // not kept and always count as new. Any thread.
  bool Status(int32_t engine, int32_t code);
  bool Control(int32_t engine, int32_t control, int32_t value);
  bool VideoSize(int32_t engine, int32_t width, int32_t height);
  // One item of a published phone list; position 0 starts a new list.
  bool Phone(int32_t engine, int32_t position, const char* key, const char* name,
             int32_t connected);

  // The host's own calls, as the status shows them: main thread.
  void Opened(int32_t engine);
  void Uninitialised(int32_t engine);
  void Format(uint32_t engine, int32_t index);
  void Blank(uint8_t blank);
  void Active(uint32_t engine);

  // The status the engine last reported; empty before its first.
  std::optional<int32_t> LastStatus(int32_t engine) const;

  // The status text: one line per engine that was built, then its phones.
  // `engines` is how many engines got callbacks. Any thread.
  std::string Describe(int32_t engines) const;

 private:
  struct PhoneItem {
    std::string key, name;
    int32_t connected = 0;
    bool operator==(const PhoneItem&) const = default;
  };
  struct Engine {
    bool opened = false;
    bool uninitialised = false;
    std::optional<int32_t> status;
    int32_t width = 0, height = 0;
    int32_t format = 0;
    std::map<int32_t, int32_t> controls;
    std::vector<PhoneItem> phones;    // the list published last (or being published now)
    std::vector<PhoneItem> previous;  // the list before it, which repeats are told by
  };
  static bool Valid(int32_t engine) { return engine >= 0 && engine < kEngines; }

  mutable std::mutex lock_;
  std::array<Engine, kEngines> engines_;  // guarded by lock_
  uint8_t blank_ = 0;                     // guarded by lock_
  std::optional<uint32_t> active_;        // guarded by lock_
};

}  // namespace zelvo::host
