// A settings value file of any bytes: read as text as the error trail reads
// its value, straight from the bytes and through the file store, and then
// reported to the phone as the error trail reports it. Text comes back
// terminated and within the buffer; the report is one whole ErrorReport.
// Input: 1 byte for the read's capacity, then the file's bytes.
//   ./fuzz-settings-value -max_total_time=600 corpus tests/fuzz/settings-value-corpus
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "link/Commands.h"
#include "link/WireFormat.h"
#include "platform/Paths.h"
#include "platform/SettingsStore.h"
#include "unit/FakeTransport.h"

using namespace zelvo;

namespace {

const std::string& ValueFolder() {
  static const std::string folder = [] {
    std::string f =
        platform::SettingsDirectory() + "/registry/HKEY_CURRENT_USER/Software/Zelvo/webcam";
    if (!platform::MakeDirectories(f, 0700)) abort();
    return f;
  }();
  return folder;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t capacity = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<char> buffer(capacity + 16, '\x5A');
  long result = platform::DecodeStringValue(bytes, buffer.data(), capacity);
  for (size_t i = capacity; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == '\x5A');
  if (capacity > 0) {
    // Terminated within the buffer, whatever the result.
    FUZZ_CHECK(std::memchr(buffer.data(), 0, capacity) != nullptr);
  }
  if (result == platform::kErrorSuccess) {
    FUZZ_CHECK(bytes.size() >= 4 && static_cast<uint8_t>(bytes[0]) == platform::kRegSz &&
               bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0);
    FUZZ_CHECK(std::memcmp(buffer.data(), bytes.data() + 4, bytes.size() - 4) == 0);
  }

  // The same bytes as the error trail's stored value.
  const std::string file = ValueFolder() + "/erd";
  WriteFile(file, data + 1, size - 1);
  std::vector<char> read(capacity + 16, '\x5A');
  auto store = platform::MakeFileSettingsStore(platform::SettingsDirectory());
  long stored = store->ReadString("Software\\Zelvo\\webcam", "erd", read.data(), capacity);
  FUZZ_CHECK(stored == result);
  FUZZ_CHECK(std::memcmp(read.data(), buffer.data(), buffer.size()) == 0);

  test::FakeTransport phone;
  link::ReportErrorTrail(phone);
  std::vector<std::vector<uint8_t>> sent = phone.Sent();
  FUZZ_CHECK(sent.size() <= 1);
  if (!sent.empty()) {
    const std::vector<uint8_t>& m = sent[0];
    FUZZ_CHECK(m.size() == 268 &&
               link::GetU32(m.data()) == link::HeaderWord(link::kErrorReport, 268));
    FUZZ_CHECK(link::GetU32(m.data() + 4) == link::kHostIdentityFirst &&
               link::GetU32(m.data() + 8) == link::kHostIdentitySecond);
    FUZZ_CHECK(std::memchr(m.data() + 12, 0, 256) != nullptr);
  }
  // Reported values are deleted.
  FUZZ_CHECK(access(file.c_str(), F_OK) != 0);
  return 0;
}
