// The platform's own socket address types are Winsock's layouts: these
// checks keep them so, and the casts hand them to Winsock as they are.
// Private to the Windows half.
#pragma once

#include <cstddef>

#include "platform/SocketAddress.h"
#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {

static_assert(kFamilyIPv4 == AF_INET && kFamilyIPv6 == AF_INET6);
static_assert(sizeof(Ip4Address) == sizeof(IN_ADDR) && sizeof(Ip6Address) == sizeof(IN6_ADDR));
static_assert(sizeof(SocketAddress) == sizeof(sockaddr));
static_assert(sizeof(SocketAddress4) == sizeof(sockaddr_in) &&
              offsetof(SocketAddress4, sin_port) == offsetof(sockaddr_in, sin_port) &&
              offsetof(SocketAddress4, sin_addr) == offsetof(sockaddr_in, sin_addr));
static_assert(sizeof(SocketAddress6) == sizeof(sockaddr_in6) &&
              offsetof(SocketAddress6, sin6_port) == offsetof(sockaddr_in6, sin6_port) &&
              offsetof(SocketAddress6, sin6_flowinfo) == offsetof(sockaddr_in6, sin6_flowinfo) &&
              offsetof(SocketAddress6, sin6_addr) == offsetof(sockaddr_in6, sin6_addr) &&
              offsetof(SocketAddress6, sin6_scope_id) == offsetof(sockaddr_in6, sin6_scope_id));
static_assert(sizeof(SocketAddressStorage) == sizeof(SOCKADDR_STORAGE) &&
              alignof(SocketAddressStorage) == alignof(SOCKADDR_STORAGE));

inline const sockaddr* ToSystem(const SocketAddress* address) {
  return reinterpret_cast<const sockaddr*>(address);
}
inline sockaddr* ToSystem(SocketAddress* address) {
  return reinterpret_cast<sockaddr*>(address);
}

// The platform's descriptors are ints; a 32-bit SOCKET fits one, and
// INVALID_SOCKET becomes -1.
static_assert(sizeof(SOCKET) == sizeof(int), "descriptors carry sockets: 32-bit Windows only");
inline SOCKET ToSocket(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}
inline int FromSocket(SOCKET s) {
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

}  // namespace zelvo::platform
