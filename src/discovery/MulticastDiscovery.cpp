#include "discovery/MulticastDiscovery.h"

#include <cstring>
#include <string>
#include <vector>

#include "link/PhoneId.h"
#include "link/WireFormat.h"

namespace zelvo::discovery {
namespace {

constexpr int kNameOffset = 24;
constexpr int kNameLength = 256;

// Appends the listener when it opens; a listener that fails is dropped.
void AddOpened(ListenerSet& set, std::unique_ptr<MulticastListener> listener) {
  if (listener->Open()) set.push_back(std::move(listener));
}

// One datagram of at least 280 bytes: reported when it is an announcement.
void Report(const uint8_t* d, const platform::SocketAddress* source,
            const std::atomic<link::NetworkPhoneSink*>& sink) {
  if (link::HeaderLength(d) < static_cast<uint32_t>(link::kAnnouncementLength)) return;
  if (link::HeaderType(d) != link::kPhoneAnnouncement) return;
  // Acquire: pairs with the release that publishes the sink to this thread.
  link::NetworkPhoneSink* s = sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  const char* name = reinterpret_cast<const char*>(d + kNameOffset);
  const void* nul = std::memchr(name, 0, kNameLength);
  size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - name)
                                 : static_cast<size_t>(kNameLength);
  std::string text(name, length);
  s->PhoneFound(link::PhoneId::FromBytes(d + 4), link::GetU16(d + 20), text, source,
                platform::ToNetworkOrder(link::kPhonePort));
}

}  // namespace

ListenerSet OpenListeners() {
  std::vector<platform::NetworkAdapter> adapters;
  if (!platform::ListNetworkAdapters(&adapters)) return {};
  return OpenListeners(adapters);
}

ListenerSet OpenListeners(const std::vector<platform::NetworkAdapter>& adapters) {
  ListenerSet set;
  for (const platform::NetworkAdapter& adapter : adapters) {
    if (adapter.type == platform::kAdapterTunnel || adapter.type == platform::kAdapterLoopback ||
        adapter.operStatus != platform::kAdapterUp) {
      continue;
    }
    for (const platform::SocketAddressStorage& address : adapter.unicast) {
      if (address.ss_family == platform::kFamilyIPv4) {
        AddOpened(set, std::make_unique<MulticastListenerV4>(
                           reinterpret_cast<const platform::SocketAddress4&>(address)));
      } else {
        AddOpened(set, std::make_unique<MulticastListenerV6>(adapter.ipv6Index));
      }
    }
  }
  return set;
}

void ReceiveAnnouncements(const ListenerSet& listeners, const std::atomic<bool>& running,
                          const std::atomic<link::NetworkPhoneSink*>& sink) {
  // Relaxed: a stale "running" costs at most one more wait or receive.
  if (listeners.empty() || !running.load(std::memory_order_relaxed)) return;
  std::vector<platform::UdpSocket*> sockets;
  for (const auto& listener : listeners) sockets.push_back(listener->Socket());
  // One wait for all of them: a listener that is silent, or one that keeps
  // receiving, never holds up what another has.
  platform::UdpSocket::WaitForAny(sockets.data(), sockets.size(), kListenerTimeoutMs);
  uint8_t datagram[kDatagramBufferLength];
  alignas(platform::SocketAddressStorage) uint8_t source[kSourceBufferLength];
  for (const auto& listener : listeners) {
    platform::UdpSocket* socket = listener->Socket();
    if (socket == nullptr) continue;
    for (int i = 0; i < kDatagramsPerListener && running.load(std::memory_order_relaxed); ++i) {
      std::memset(source, 0, sizeof source);
      size_t sourceLength =
          listener->IsIpv4() ? sizeof(platform::SocketAddress4) : sizeof(platform::SocketAddress6);
      long n = socket->ReceiveFrom(datagram, sizeof datagram,
                                   reinterpret_cast<platform::SocketAddress*>(source),
                                   &sourceLength, false);
      if (n < 0) break;  // nothing more waits on this listener
      // Too short or too long for an announcement: passed over, as anyone
      // on the network can send them; it still counts toward the bound.
      if (n < link::kAnnouncementLength || n > kDatagramBufferLength) continue;
      Report(datagram, reinterpret_cast<const platform::SocketAddress*>(source), sink);
    }
  }
}

}  // namespace zelvo::discovery
