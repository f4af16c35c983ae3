// A UDP socket over IPv4 or IPv6 for listening to multicast groups: the
// options, bind, group membership and receive that the multicast listeners
// need of the socket layer. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/SocketAddress.h"

namespace zelvo::platform {

class UdpSocket {
 public:
  // A datagram socket of `family` (IPv6 sockets carry IPv6 only); null when
  // none can be made.
  static std::unique_ptr<UdpSocket> Create(int family);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // SO_RCVTIMEO, SO_SNDTIMEO, SO_REUSEADDR. True when the system took it.
  bool SetReceiveTimeout(int ms);
  bool SetSendTimeout(int ms);
  bool SetReuseAddress(bool on);
  // IP_MULTICAST_ALL or IPV6_MULTICAST_ALL, by the socket's family. Off, the
  // socket gets only datagrams of groups it joined itself; on (Linux's
  // default) also those of groups that any socket joined.
  bool SetMulticastAll(bool on);
  // Takes datagrams that arrive on that interface only (SO_BINDTOIFINDEX).
  bool BindToInterface(uint32_t interfaceIndex);

  bool Bind(const SocketAddress* local, size_t length);

  // IPv4: the group joined on the adapter with that unicast address.
  bool JoinGroup4(const Ip4Address& group, const Ip4Address& adapter);
  bool DropGroup4(const Ip4Address& group, const Ip4Address& adapter);
  // IPv6: the group joined on the interface with that index.
  bool JoinGroup6(const Ip6Address& group, uint32_t interfaceIndex);
  bool DropGroup6(const Ip6Address& group, uint32_t interfaceIndex);

  // One datagram into `buffer`: with `wait`, waiting at most the receive
  // time-out; without, only one that is there already. Its length, -1 on
  // time-out, nothing waiting or error; a datagram longer than the buffer
  // gives its own length, greater than `length`, with only `length` bytes
  // stored. The sender's address in `source`, whose capacity
  // `*sourceLength` gives and which it sets to the length written.
  long ReceiveFrom(void* buffer, size_t length, SocketAddress* source, size_t* sourceLength,
                   bool wait = true);

  // Waits at most `timeoutMs` until one of the sockets has a datagram; true
  // when one has. Null entries are passed over.
  static bool WaitForAny(UdpSocket* const* sockets, size_t count, int timeoutMs);

 private:
  UdpSocket(int fd, int family) : fd_(fd), family_(family) {}
  int fd_;
  int family_;
};

// Text to address ("FF02:0:0:0:0:0:2:d644", "239.255.188.58"); false when
// the text is not one.
bool ParseAddress6(const char* text, Ip6Address* address);
bool ParseAddress4(const char* text, Ip4Address* address);

}  // namespace zelvo::platform
