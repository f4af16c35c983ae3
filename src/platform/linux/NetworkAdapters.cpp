/*
 * Builds one record per network interface from the C library's flat address list, where an
 * interface appears once for each address it has. ListNetworkAdapters merges the entries by name,
 * gathering status, IP addresses and a link type held in a side vector. A second pass turns the
 * link types into adapter types, asking the kernel through a socket only where the list gave none.
 */
#include "platform/NetworkAdapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace zelvo::platform {
namespace {

struct IfAddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Cannot collide with a real link type: both sources, sll_hatype and sa_family, are 16 bits wide.
constexpr uint32_t kUnknownLinkType = 0xFFFFFFFFu;
// GRE over IPv6; the C library's header predates it.
constexpr uint32_t kLinkTypeIp6Gre = 823;

// An adapter whose link entry carries no address (a tun device has no
// hardware address, so the list gives it none): its type from the socket
// layer, which answers for the caller's own network namespace.
uint32_t LinkTypeOf(const std::string& name) {
  struct Socket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket() {
      if (fd >= 0) close(fd);
    }
  } s;
  if (s.fd < 0) return kUnknownLinkType;
  ifreq request{};
  // The request starts zeroed and the last byte is never written, so the name stays terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(s.fd, SIOCGIFHWADDR, &request) != 0) return kUnknownLinkType;
  return request.ifr_hwaddr.sa_family;
}

// Grows both vectors together, so one index serves both. The returned pointer holds only until the
// next call, since adding an adapter may move the others.
NetworkAdapter* FindOrAdd(std::vector<NetworkAdapter>& adapters, const char* name,
                          std::vector<uint32_t>& linkTypes) {
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].name == name) return &adapters[i];
  }
  NetworkAdapter a;
  a.name = name;
  // 0 if the interface has gone since the list was taken.
  a.ipv6Index = if_nametoindex(name);
  adapters.push_back(std::move(a));
  linkTypes.push_back(kUnknownLinkType);
  return &adapters.back();
}

}  // namespace

uint32_t AdapterTypeOfLinkType(uint32_t linkType) {
  switch (linkType) {
    case ARPHRD_LOOPBACK:
      return kAdapterLoopback;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kLinkTypeIp6Gre:
    case ARPHRD_IPDDP:
    case ARPHRD_SKIP:
    case ARPHRD_PIMREG:
    case ARPHRD_NONE:  // tun devices, WireGuard
      return kAdapterTunnel;
    case ARPHRD_ETHER:
    case ARPHRD_EETHER:
      return kAdapterEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return kAdapterWireless;
    default:
      return kAdapterOther;
  }
}

// On failure returns false and leaves the vector empty. An interface eth0 with one link, one IPv4
// and one IPv6 entry gives one adapter with two unicast addresses.
bool ListNetworkAdapters(std::vector<NetworkAdapter>* adapters) {
  adapters->clear();
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
  std::vector<uint32_t> linkTypes;  // parallel to *adapters
  for (ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetworkAdapter* a = FindOrAdd(*adapters, entry->ifa_name, linkTypes);
    size_t index = static_cast<size_t>(a - adapters->data());
    // Every entry of an interface carries its current flags.
    bool up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    a->operStatus = up ? kAdapterUp : kAdapterDown;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) linkTypes[index] = ARPHRD_LOOPBACK;
    const sockaddr* address = entry->ifa_addr;
    // Skipped only now, so that an interface without any address is still listed with its status.
    if (address == nullptr) continue;
    if (address->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
      // Fills a gap only: a loopback type set from the flags stays.
      if (linkTypes[index] == kUnknownLinkType) linkTypes[index] = link->sll_hatype;
    } else if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
      SocketAddressStorage stored{};
      size_t length =
          address->sa_family == AF_INET ? sizeof(SocketAddress4) : sizeof(SocketAddress6);
      std::memcpy(&stored, address, length);
      // Only the address matters; a listener picks its own port.
      if (address->sa_family == AF_INET) {
        reinterpret_cast<SocketAddress4*>(&stored)->sin_port = 0;
      } else {
        reinterpret_cast<SocketAddress6*>(&stored)->sin6_port = 0;
      }
      a->unicast.push_back(stored);
    }
  }
  for (size_t i = 0; i < adapters->size(); ++i) {
    NetworkAdapter& a = (*adapters)[i];
    uint32_t linkType = linkTypes[i];
    // Runs after the whole list is read, because a link entry may come after the interface's other
    // entries.
    if (linkType == kUnknownLinkType) linkType = LinkTypeOf(a.name);
    a.type = linkType == kUnknownLinkType ? kAdapterOther : AdapterTypeOfLinkType(linkType);
  }
  return true;
}

}  // namespace zelvo::platform
