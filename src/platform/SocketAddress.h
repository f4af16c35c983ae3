// Socket addresses as the system lays them out (IPv4: 16 bytes, IPv6: 28),
// with the port in network byte order. Family 0 means "no address".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace zelvo::platform {

using SocketAddress = sockaddr;
using SocketAddress4 = sockaddr_in;
using SocketAddress6 = sockaddr_in6;
using SocketAddressStorage = sockaddr_storage;

inline constexpr int kFamilyIPv4 = AF_INET;
inline constexpr int kFamilyIPv6 = AF_INET6;

inline uint16_t ToNetworkOrder(uint16_t port) {
  return htons(port);
}
inline uint16_t ToHostOrder(uint16_t port) {
  return ntohs(port);
}

// 127.0.0.1 with a port given in host byte order.
inline SocketAddress4 Loopback4(uint16_t port) {
  SocketAddress4 a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace zelvo::platform
