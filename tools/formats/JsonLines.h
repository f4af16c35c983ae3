// One JSON object per line on a stream, each line written whole and flushed
// at once, so a test or a script reading the stream through a pipe or a file
// sees every event as soon as it happened. The event lines of zelvo-host
// (--json), of zelvo-phone and of the device service's --events file all go
// through it, so the three escape text and print numbers alike.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelvo::formats {

// Keys keep the order in which they were set: "event" (or what leads a
// line) first, as people read them.
using Json = nlohmann::ordered_json;

// A float as the JSON number of its shortest decimal form, the value a
// reader compares with what was sent: 0.1f as 0.1 (not
// 0.10000000149011612), 3.0f as 3, 1e10f as 10000000000. JSON has no NaN or
// infinity: those are null.
Json FloatNumber(float value);

// Seconds to the millisecond: enough to read the pace of events by eye; their
// order is the order of the lines.
double ToMilliseconds(double seconds);

class JsonLines {
 public:
  // No stream: every Write does nothing.
  JsonLines() = default;
  // Lines go to `out`, which stays the caller's.
  explicit JsonLines(FILE* out) : out_(out) {}
  JsonLines(const JsonLines&) = delete;
  JsonLines& operator=(const JsonLines&) = delete;

  // Before any Write: the lines go to the file at `path`, opened for
  // appending (created if need be) and closed with this object; false (and
  // no stream) when it cannot be opened.
  bool Open(const std::string& path);

  // Any thread; lines never interleave. Text that is not valid UTF-8 (a
  // phone's name, a path) is written with U+FFFD for each byte that is not
  // part of valid UTF-8; control characters are escaped. Nothing throws.
  void Write(const Json& object);
  // A line of plain text as it is (the newline is added).
  void WriteText(std::string_view line);

 private:
  void WriteLine(std::string line);

  struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
  };
  std::mutex mutex_;
  std::unique_ptr<FILE, FileCloser> owned_;  // set by Open; guarded by mutex_
  FILE* out_ = nullptr;                      // guarded by mutex_
};

}  // namespace zelvo::formats
