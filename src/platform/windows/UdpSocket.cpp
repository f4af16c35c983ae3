#include "platform/UdpSocket.h"

#include <climits>
#include <cstring>

#include "platform/windows/SystemAddress.h"

namespace zelvo::platform {

std::unique_ptr<UdpSocket> UdpSocket::Create(int family) {
  SOCKET s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return nullptr;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  std::unique_ptr<UdpSocket> owned(new UdpSocket(FromSocket(s), family));
  if (family == AF_INET6) {
    // IPv6 only (Windows' default, made sure of): an IPv6 listener must not
    // also take IPv4 datagrams under mapped addresses.
    DWORD one = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one) !=
        0) {
      return nullptr;
    }
  }
  return owned;
}

UdpSocket::~UdpSocket() {
  closesocket(ToSocket(fd_));
}

namespace {

// Winsock takes its time-outs as a DWORD of milliseconds, not a timeval.
bool SetTimeout(int fd, int option, int ms) {
  DWORD value = ms < 0 ? 0 : static_cast<DWORD>(ms);
  return setsockopt(ToSocket(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0;
}

bool SetInt(int fd, int level, int option, DWORD value) {
  return setsockopt(ToSocket(fd), level, option, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0;
}

}  // namespace

bool UdpSocket::SetReceiveTimeout(int ms) {
  return SetTimeout(fd_, SO_RCVTIMEO, ms);
}

bool UdpSocket::SetSendTimeout(int ms) {
  return SetTimeout(fd_, SO_SNDTIMEO, ms);
}

bool UdpSocket::SetReuseAddress(bool on) {
  return SetInt(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

// Winsock has no such option: it hands a socket the datagrams of the groups
// that socket joined, on the interfaces it joined them on, which is what
// "off" asks for. "On" cannot be had.
bool UdpSocket::SetMulticastAll(bool on) {
  return !on;
}

// Winsock's memberships are matched by group and interface already, so an
// IPv6 listener hears its own interface only; there is no receive-side
// interface binding to add.
bool UdpSocket::BindToInterface(uint32_t /*interfaceIndex*/) {
  return true;
}

bool UdpSocket::Bind(const SocketAddress* local, size_t length) {
  return bind(ToSocket(fd_), ToSystem(local), static_cast<int>(length)) == 0;
}

namespace {

bool Membership4(int fd, int option, const Ip4Address& group, const Ip4Address& adapter) {
  ip_mreq request{};
  std::memcpy(&request.imr_multiaddr, &group, sizeof group);
  std::memcpy(&request.imr_interface, &adapter, sizeof adapter);
  return setsockopt(ToSocket(fd), IPPROTO_IP, option, reinterpret_cast<const char*>(&request),
                    sizeof request) == 0;
}

bool Membership6(int fd, int option, const Ip6Address& group, uint32_t interfaceIndex) {
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, &group, sizeof group);
  request.ipv6mr_interface = interfaceIndex;
  return setsockopt(ToSocket(fd), IPPROTO_IPV6, option, reinterpret_cast<const char*>(&request),
                    sizeof request) == 0;
}

bool HasDatagram(SOCKET s, int timeoutMs) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(s, &ready);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &ready, nullptr, nullptr, &limit) > 0;
}

}  // namespace

bool UdpSocket::JoinGroup4(const Ip4Address& group, const Ip4Address& adapter) {
  return Membership4(fd_, IP_ADD_MEMBERSHIP, group, adapter);
}

bool UdpSocket::DropGroup4(const Ip4Address& group, const Ip4Address& adapter) {
  return Membership4(fd_, IP_DROP_MEMBERSHIP, group, adapter);
}

bool UdpSocket::JoinGroup6(const Ip6Address& group, uint32_t interfaceIndex) {
  return Membership6(fd_, IPV6_ADD_MEMBERSHIP, group, interfaceIndex);
}

bool UdpSocket::DropGroup6(const Ip6Address& group, uint32_t interfaceIndex) {
  return Membership6(fd_, IPV6_DROP_MEMBERSHIP, group, interfaceIndex);
}

long UdpSocket::ReceiveFrom(void* buffer, size_t length, SocketAddress* source,
                            size_t* sourceLength, bool wait) {
  SOCKET s = ToSocket(fd_);
  if (!wait && !HasDatagram(s, 0)) return -1;
  // Winsock says only that a datagram did not fit (WSAEMSGSIZE), not how
  // long it was: the size of the datagram waiting, asked first, tells
  // (when one is waiting already; otherwise it is at least one byte longer).
  u_long waiting = 0;
  if (ioctlsocket(s, FIONREAD, &waiting) != 0) waiting = 0;
  int capacity = static_cast<int>(*sourceLength);
  int n =
      recvfrom(s, static_cast<char*>(buffer), length > INT_MAX ? INT_MAX : static_cast<int>(length),
               0, ToSystem(source), &capacity);
  if (n == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEMSGSIZE) return -1;
    *sourceLength = static_cast<size_t>(capacity);
    long longer = static_cast<long>(length) + 1;
    return static_cast<long>(waiting) > longer ? static_cast<long>(waiting) : longer;
  }
  *sourceLength = static_cast<size_t>(capacity);
  return n;
}

bool UdpSocket::WaitForAny(UdpSocket* const* sockets, size_t count, int timeoutMs) {
  fd_set ready;
  FD_ZERO(&ready);
  bool any = false;
  for (size_t i = 0; i < count && ready.fd_count < FD_SETSIZE; ++i) {
    if (sockets[i] == nullptr) continue;
    FD_SET(ToSocket(sockets[i]->fd_), &ready);
    any = true;
  }
  if (!any) return false;
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &ready, nullptr, nullptr, &limit) > 0;
}

bool ParseAddress6(const char* text, Ip6Address* address) {
  return inet_pton(AF_INET6, text, address) == 1;
}

bool ParseAddress4(const char* text, Ip4Address* address) {
  return inet_pton(AF_INET, text, address) == 1;
}

}  // namespace zelvo::platform
