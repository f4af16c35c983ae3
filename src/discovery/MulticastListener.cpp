#include "discovery/MulticastListener.h"

#include "trail/ErrorTrail.h"

namespace zelvo::discovery {

std::unique_ptr<platform::UdpSocket> MulticastListener::MakeSocket(int family) {
  std::unique_ptr<platform::UdpSocket> s = platform::UdpSocket::Create(family);
  if (!s) return nullptr;
  // Best effort, as the results are not needed: a listener without them
  // still works, only slower to give up or unable to share the port.
  s->SetReceiveTimeout(kListenerTimeoutMs);
  s->SetSendTimeout(kListenerTimeoutMs);
  s->SetReuseAddress(true);
  // Only the groups this socket joined, so each listener hears its own
  // adapter and not every membership of the process.
  s->SetMulticastAll(false);
  return s;
}

MulticastListenerV4::MulticastListenerV4(const platform::SocketAddress4& adapterAddress)
    : MulticastListener(true), adapterAddress_(adapterAddress) {
  platform::ParseAddress4(kAnnouncementGroup4, &group_);
}

MulticastListenerV4::~MulticastListenerV4() {
  if (socket_) socket_->DropGroup4(group_, adapterAddress_.sin_addr);
}

bool MulticastListenerV4::Open() {
  std::unique_ptr<platform::UdpSocket> s = MakeSocket(platform::kFamilyIPv4);
  if (!s) return false;
  platform::SocketAddress4 any{};
  any.sin_family = platform::kFamilyIPv4;
  any.sin_port = platform::ToNetworkOrder(kAnnouncementGroupPort);
  if (!s->Bind(reinterpret_cast<const platform::SocketAddress*>(&any), sizeof any)) {
    trail::Record(trail::site::kMulticastBindIpv4);
    return false;
  }
  if (!s->JoinGroup4(group_, adapterAddress_.sin_addr)) return false;
  socket_ = std::move(s);
  return true;
}

MulticastListenerV6::MulticastListenerV6(uint32_t interfaceIndex)
    : MulticastListener(false), interfaceIndex_(interfaceIndex) {
  platform::ParseAddress6(kAnnouncementGroup6, &group_);
}

MulticastListenerV6::~MulticastListenerV6() {
  if (socket_) socket_->DropGroup6(group_, interfaceIndex_);
}

bool MulticastListenerV6::Open() {
  std::unique_ptr<platform::UdpSocket> s = MakeSocket(platform::kFamilyIPv6);
  if (!s) return false;
  platform::SocketAddress6 any{};
  any.sin6_family = platform::kFamilyIPv6;
  any.sin6_port = platform::ToNetworkOrder(kAnnouncementGroupPort);
  if (!s->Bind(reinterpret_cast<const platform::SocketAddress*>(&any), sizeof any)) {
    trail::Record(trail::site::kMulticastBindIpv6);
    return false;
  }
  if (!s->JoinGroup6(group_, interfaceIndex_)) return false;
  // An IPv6 socket's memberships are matched by group alone: without this
  // it would also hear the group on every other interface that any
  // listener joined it on. Best effort, as the options above.
  s->BindToInterface(interfaceIndex_);
  socket_ = std::move(s);
  return true;
}

}  // namespace zelvo::discovery
