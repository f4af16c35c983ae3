/*
 * Copies the system's adapter list into the caller's vector. GetAdaptersAddresses fills a raw
 * buffer with linked records, and the walk over them builds one entry per adapter with its IPv4
 * and IPv6 unicast addresses. The vector is emptied first, so a failed query returns false and
 * leaves it empty.
 */
#include "platform/NetworkAdapters.h"

#include <cstring>
#include <memory>

#include "platform/windows/SystemAddress.h"
// clang-format off
#include <iphlpapi.h>
// clang-format on

namespace zelvo::platform {

bool ListNetworkAdapters(std::vector<NetworkAdapter>* adapters) {
  adapters->clear();
  // The list grows between the sizing call and the next: ask again a few times.
  ULONG size = 16 * 1024;
  std::unique_ptr<uint8_t[]> buffer;
  // Starts as an overflow so that the loop makes its first call.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.reset(new uint8_t[size]);
    // On overflow the call writes the needed size into `size`, which the next pass allocates; a
    // fourth overflow ends in false below.
    result = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (result == ERROR_NO_DATA) return true;  // no adapter at all
  if (result != NO_ERROR) return false;
  // The records and their addresses lie inside `buffer`, so it must outlive this walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
    NetworkAdapter adapter;
    adapter.name = a->AdapterName != nullptr ? a->AdapterName : "";
    adapter.type = a->IfType;
    adapter.operStatus = a->OperStatus == IfOperStatusUp ? kAdapterUp : kAdapterDown;
    adapter.ipv6Index = a->Ipv6IfIndex;
    for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKET_ADDRESS& address = u->Address;
      if (address.lpSockaddr == nullptr || address.iSockaddrLength <= 0 ||
          static_cast<size_t>(address.iSockaddrLength) > sizeof(SocketAddressStorage)) {
        continue;
      }
      int family = address.lpSockaddr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      // Zeroed first: an IPv4 address fills only 16 bytes, and the rest must not be stack
      // leftovers.
      SocketAddressStorage stored{};
      std::memcpy(&stored, address.lpSockaddr, static_cast<size_t>(address.iSockaddrLength));
      // Ports zero, as the list promises.
      if (family == AF_INET) {
        reinterpret_cast<SocketAddress4*>(&stored)->sin_port = 0;
      } else {
        reinterpret_cast<SocketAddress6*>(&stored)->sin6_port = 0;
      }
      adapter.unicast.push_back(stored);
    }
    adapters->push_back(std::move(adapter));
  }
  return true;
}

}  // namespace zelvo::platform
