/*
 * Owns one datagram socket and sets its options, binding and multicast groups. Those calls return
 * only success or failure, with the cause left in errno, and family_ picks the option level where
 * IPv4 and IPv6 differ. ReceiveFrom takes one datagram at a time, while WaitForAny lets one thread
 * watch several sockets.
 */
#include "platform/UdpSocket.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zelvo::platform {

std::unique_ptr<UdpSocket> UdpSocket::Create(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return nullptr;
  // The object owns the descriptor from here on, so the early return below closes it.
  std::unique_ptr<UdpSocket> s(new UdpSocket(fd, family));
  if (family == AF_INET6) {
    // IPv6 only, as sockets are elsewhere by default: an IPv6 listener must
    // not also take IPv4 datagrams under mapped addresses.
    int one = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return nullptr;
  }
  return s;
}

UdpSocket::~UdpSocket() {
  close(fd_);
}

namespace {
bool SetTimeout(int fd, int option, int ms) {
  timeval t{};
  t.tv_sec = ms / 1000;
  // tv_usec holds only the part below a second: 2500 ms becomes 2 s and 500000 us. Zero in both
  // fields means no time limit.
  t.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &t, sizeof t) == 0;
}
}  // namespace

bool UdpSocket::SetReceiveTimeout(int ms) {
  return SetTimeout(fd_, SO_RCVTIMEO, ms);
}

bool UdpSocket::SetSendTimeout(int ms) {
  return SetTimeout(fd_, SO_SNDTIMEO, ms);
}

bool UdpSocket::SetReuseAddress(bool on) {
  int value = on ? 1 : 0;
  return setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

// When off, the socket gets multicast datagrams only for groups it joined itself; when on, also
// for groups that other sockets on the host joined, if its bound address and port match.
bool UdpSocket::SetMulticastAll(bool on) {
  int value = on ? 1 : 0;
  if (family_ == AF_INET6) {
    return setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &value, sizeof value) == 0;
  }
  return setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &value, sizeof value) == 0;
}

bool UdpSocket::BindToInterface(uint32_t interfaceIndex) {
  int value = static_cast<int>(interfaceIndex);
  return setsockopt(fd_, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0;
}

bool UdpSocket::Bind(const SocketAddress* local, size_t length) {
  return bind(fd_, local, static_cast<socklen_t>(length)) == 0;
}

// IPv4 names the adapter by its address, the IPv6 calls below by its index. A drop has to name the
// same group and adapter as the join.
bool UdpSocket::JoinGroup4(const in_addr& group, const in_addr& adapter) {
  ip_mreq request{};
  request.imr_multiaddr = group;
  request.imr_interface = adapter;
  return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

bool UdpSocket::DropGroup4(const in_addr& group, const in_addr& adapter) {
  ip_mreq request{};
  request.imr_multiaddr = group;
  request.imr_interface = adapter;
  return setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) == 0;
}

bool UdpSocket::JoinGroup6(const in6_addr& group, uint32_t interfaceIndex) {
  ipv6_mreq request{};
  request.ipv6mr_multiaddr = group;
  request.ipv6mr_interface = interfaceIndex;
  return setsockopt(fd_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

bool UdpSocket::DropGroup6(const in6_addr& group, uint32_t interfaceIndex) {
  ipv6_mreq request{};
  request.ipv6mr_multiaddr = group;
  request.ipv6mr_interface = interfaceIndex;
  return setsockopt(fd_, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &request, sizeof request) == 0;
}

// On entry sourceLength is the room in source, on success the size of the address; a failure
// leaves it unchanged. With a 512-byte buffer, a 1500-byte datagram returns 1500 though only 512
// bytes are stored. When wait is false, an empty queue gives -1 at once.
long UdpSocket::ReceiveFrom(void* buffer, size_t length, SocketAddress* source,
                            size_t* sourceLength, bool wait) {
  socklen_t capacity = static_cast<socklen_t>(*sourceLength);
  ssize_t n;
  do {
    // MSG_TRUNC gives the datagram's real length, so one longer than the
    // buffer is seen as such.
    n = recvfrom(fd_, buffer, length, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT), source, &capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  *sourceLength = capacity;
  return static_cast<long>(n);
}

bool UdpSocket::WaitForAny(UdpSocket* const* sockets, size_t count, int timeoutMs) {
  std::vector<pollfd> watched;
  for (size_t i = 0; i < count; ++i) {
    if (sockets[i] != nullptr) watched.push_back(pollfd{sockets[i]->fd_, POLLIN, 0});
  }
  // With nothing to watch, poll would merely sleep until the time-out.
  if (watched.empty()) return false;
  // An interrupted wait ends early, as a time-out would.
  return poll(watched.data(), watched.size(), timeoutMs) > 0;
}

bool ParseAddress6(const char* text, in6_addr* address) {
  return inet_pton(AF_INET6, text, address) == 1;
}

bool ParseAddress4(const char* text, in_addr* address) {
  return inet_pton(AF_INET, text, address) == 1;
}

}  // namespace zelvo::platform
