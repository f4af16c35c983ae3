// The computer's network adapters as the multicast listeners need them: per
// adapter its kind, whether it is up, its IPv6 interface index and its
// unicast addresses, in the order the system lists them. Built from
// getifaddrs; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SocketAddress.h"

namespace zelvo::platform {

// Adapter kinds, numbered as the IANA interface types.
inline constexpr uint32_t kAdapterOther = 1;
inline constexpr uint32_t kAdapterEthernet = 6;
inline constexpr uint32_t kAdapterLoopback = 24;
inline constexpr uint32_t kAdapterWireless = 71;
inline constexpr uint32_t kAdapterTunnel = 131;

inline constexpr uint32_t kAdapterUp = 1;
inline constexpr uint32_t kAdapterDown = 2;

struct NetworkAdapter {
  std::string name;
  uint32_t type = kAdapterOther;
  uint32_t operStatus = kAdapterDown;  // kAdapterUp only when up and running
  uint32_t ipv6Index = 0;              // if_nametoindex; 0 when unknown
  // IPv4 (16-byte) and IPv6 (28-byte) addresses, ports zero.
  std::vector<SocketAddressStorage> unicast;
};

// The adapter kind for a Linux link type (ARPHRD_*): loopback, the tunnel
// types (IP-in-IP, SIT, GRE, tun's "none", ...), Ethernet, wireless, other.
uint32_t AdapterTypeOfLinkType(uint32_t linkType);

// Every adapter that has an address or a link entry, in the order of its
// first entry in the system's list. False (and `adapters` empty) when the
// system gives no list.
bool ListNetworkAdapters(std::vector<NetworkAdapter>* adapters);

}  // namespace zelvo::platform
