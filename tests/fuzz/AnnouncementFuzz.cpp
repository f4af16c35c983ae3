// One multicast datagram as a listener receives it: an announcement names a
// phone (its id, kind and name) only when it is whole, and the name never
// reaches beyond its 256-byte field. A valid one is reported to the phone
// directory as the discovery sink does.
//   ./fuzz-announcement -max_total_time=600 corpus tests/fuzz/announcement-corpus
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "discovery/MulticastDiscovery.h"
#include "link/PhoneDirectory.h"
#include "link/WireFormat.h"

using namespace zelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What one receive can give: at most the listener's buffer.
  if (size > static_cast<size_t>(discovery::kDatagramBufferLength)) return 0;
  discovery::Announcement a;
  bool valid = discovery::ParseAnnouncement(data, size, &a);
  bool expected = size >= 280 && link::HeaderLength(data) >= 280 &&
                  link::HeaderType(data) == link::kPhoneAnnouncement;
  FUZZ_CHECK(valid == expected);
  if (!valid) return 0;
  FUZZ_CHECK(std::memcmp(a.id.bytes.data(), data + 4, 16) == 0);
  FUZZ_CHECK(a.kind == link::GetU16(data + 20));
  FUZZ_CHECK(a.name.size() <= 256 && a.name.find('\0') == std::string::npos);
  FUZZ_CHECK(std::memcmp(a.name.data(), data + 24, a.name.size()) == 0);
  FUZZ_CHECK(a.name.size() == 256 || data[24 + a.name.size()] == 0);

  link::PhoneDirectory& directory = link::PhoneDirectory::Instance();
  platform::SocketAddress4 source{};
  source.sin_family = platform::kFamilyIPv4;
  directory.PhoneFound(a.id, a.kind, a.name,
                       reinterpret_cast<const platform::SocketAddress*>(&source),
                       platform::ToNetworkOrder(link::kPhonePort), nullptr);
  {
    std::lock_guard<std::mutex> lock(directory.Lock());
    link::PhoneEntry* e = directory.Find(a.id);
    FUZZ_CHECK(e != nullptr && e->name.size() <= 255);
  }
  directory.Clear();
  return 0;
}
