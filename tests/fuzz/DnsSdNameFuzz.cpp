// A DNS-SD service name as a resolve reply (narrow) or the system's service
// (UTF-16) gives it: the name check and the PhoneId read from its first 32
// characters. Input: the name's bytes; read as UTF-16 too, two bytes a character.
//   ./fuzz-dnssd-name -max_total_time=600 corpus tests/fuzz/dnssd-name-corpus
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "discovery/DnsSdBrowser.h"

namespace {

int Hex(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Byte i of the id from characters 2i and 2i+1 (their low bytes): a digit
// pair gives its value, a lone leading digit its own, anything else 0.
template <typename Char>
void CheckId(std::basic_string_view<Char> name) {
  using zelvo::discovery::PhoneIdFromServiceName;
  zelvo::link::PhoneId id = PhoneIdFromServiceName(name);
  for (size_t i = 0; i < 16; ++i) {
    int hi = 2 * i < name.size() ? Hex(static_cast<unsigned>(name[2 * i]) & 0xFFu) : -1;
    int lo = 2 * i + 1 < name.size() ? Hex(static_cast<unsigned>(name[2 * i + 1]) & 0xFFu) : -1;
    int expected = hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo;
    FUZZ_CHECK(id.bytes[i] == expected);
  }
  bool phone = zelvo::discovery::IsPhoneServiceName(name);
  FUZZ_CHECK(phone == (name.size() > 32 && name[32] == static_cast<Char>('.')));
  // The id of the name's first 32 characters is the one the browser reports.
  if (phone) FUZZ_CHECK(PhoneIdFromServiceName(name.substr(0, 32)) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckId(std::string_view(reinterpret_cast<const char*>(data), size));
  std::u16string wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  CheckId(std::u16string_view(wide));
  return 0;
}
