// The output of "adb devices": every serial taken from it stands on a line of
// its own, before white space and the state word "device" that ends the line.
//   ./fuzz-adb-listing -max_total_time=600 corpus tests/fuzz/adb-listing-corpus
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/AdbBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> serials = zelvo::discovery::ListedSerials(output);
  // Walk the lines again: each device line gives the next serial.
  size_t next = 0, at = 0;
  for (;;) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = output.substr(at, end - at);
    at = end + 1;
    std::optional<std::string> serial = zelvo::discovery::ListedSerial(line + "\n");
    if (!serial) continue;
    FUZZ_CHECK(next < serials.size() && serials[next] == *serial);
    ++next;
    const std::string& s = *serial;
    FUZZ_CHECK(!s.empty() && !std::isspace(static_cast<unsigned char>(s.back())));
    FUZZ_CHECK(s.find('\n') == std::string::npos);
    // The serial starts the line, and the line goes on with white space and
    // "device", a CR at most after it.
    FUZZ_CHECK(line.compare(0, s.size(), s) == 0);
    std::string rest = line.substr(s.size());
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    FUZZ_CHECK(rest.size() > 6 && rest.compare(rest.size() - 6, 6, "device") == 0);
    for (size_t i = 0; i + 6 < rest.size(); ++i) {
      FUZZ_CHECK(std::isspace(static_cast<unsigned char>(rest[i])));
    }
  }
  FUZZ_CHECK(next == serials.size());
  return 0;
}
