// The --events file: one JSON object per line for every connection opened or
// closed and every control call, flushed at once so a test reading the file
// sees each event as soon as the client has its answer. The lines are
// written by formats::JsonLines, as zelvo-host and zelvo-phone write theirs.
#pragma once

#include <cstdint>
#include <string>

#include "formats/JsonLines.h"

namespace zelvo::devices {

struct EventRecord {
  const char* dev;    // "camera" or "microphone"
  int index;          // 0..3
  const char* event;  // "open", "close", "attach", "detach", "query", "share", "write", "unknown"
  uint32_t code = 0;
  const uint8_t* input = nullptr;  // the first words (at most 8) are listed
  uint32_t bytes = 0;              // input size
  uint32_t result = 0;
  int slot = -1;  // a frame named by its shared slot: the slot, listed
};

class EventLog {
 public:
  // No file: every Append does nothing.
  EventLog() = default;
  // Opens `path` for appending; false (and no file) when it cannot be opened.
  bool Open(const std::string& path) { return lines_.Open(path); }
  // Any thread; lines never interleave.
  void Append(const EventRecord& record);

 private:
  formats::JsonLines lines_;  // locks itself
};

}  // namespace zelvo::devices
