// Socket addresses as the system lays them out (IPv4: 16 bytes, IPv6: 28),
// with the port in network byte order. Family 0 means "no address".
//
// On Linux these are the system's own types. On Windows they are declared
// here with Winsock's layout and field names, so that code above the
// platform layer needs no Windows header; the Windows half checks each
// layout against Winsock's at compile time and hands them to the system as
// they are.
#pragma once

#include <cstdint>
#include <string>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zelvo::platform {

#if defined(_WIN32)

struct Ip4Address {
  uint32_t value;  // network byte order
};
struct Ip6Address {
  uint8_t bytes[16];
};
struct SocketAddress {
  uint16_t sa_family;
  char sa_data[14];
};
struct SocketAddress4 {
  uint16_t sin_family;
  uint16_t sin_port;
  Ip4Address sin_addr;
  char sin_zero[8];
};
struct SocketAddress6 {
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  Ip6Address sin6_addr;
  uint32_t sin6_scope_id;
};
struct alignas(8) SocketAddressStorage {
  uint16_t ss_family;
  char padding[126];
};

inline constexpr int kFamilyIPv4 = 2;   // AF_INET
inline constexpr int kFamilyIPv6 = 23;  // AF_INET6

// Windows runs little-endian on every processor it supports.
inline uint16_t ToNetworkOrder(uint16_t port) {
  return static_cast<uint16_t>((port >> 8) | (port << 8));
}
inline uint16_t ToHostOrder(uint16_t port) {
  return ToNetworkOrder(port);
}

// 127.0.0.1 with a port given in host byte order.
inline SocketAddress4 Loopback4(uint16_t port) {
  SocketAddress4 a{};
  a.sin_family = kFamilyIPv4;
  a.sin_port = ToNetworkOrder(port);
  a.sin_addr.value = 0x0100007F;  // 127.0.0.1 in network byte order
  return a;
}

#else

using Ip4Address = in_addr;
using Ip6Address = in6_addr;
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

#endif

// The 16 bytes of an IPv6 address, first byte first.
inline const uint8_t* AddressBytes(const Ip6Address& address) {
  return reinterpret_cast<const uint8_t*>(&address);
}

}  // namespace zelvo::platform
