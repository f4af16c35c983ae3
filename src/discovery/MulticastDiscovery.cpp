#include "discovery/MulticastDiscovery.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link/PhoneId.h"
#include "link/WireFormat.h"
#include "platform/Clock.h"

namespace zelvo::discovery {
namespace {

constexpr int kNameOffset = 24;
constexpr int kNameLength = 256;
// The longest single wait, so that a stop is noticed soon.
constexpr int kListenStepMs = 100;

// Appends the listener when it opens; a listener that fails is dropped.
void AddOpened(ListenerSet& set, std::unique_ptr<MulticastListener> listener) {
  if (listener->Open()) set.push_back(std::move(listener));
}

// One datagram of at least 280 bytes: reported when it is an announcement.
void Report(const uint8_t* d, size_t length, const platform::SocketAddress* source,
            const std::atomic<link::NetworkPhoneSink*>& sink) {
  Announcement a;
  if (!ParseAnnouncement(d, length, &a)) return;
  // Acquire: pairs with the release that publishes the sink to this thread.
  link::NetworkPhoneSink* s = sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  s->PhoneFound(a.id, a.kind, a.name, source, platform::ToNetworkOrder(link::kPhonePort));
}

// How many datagrams each sender has had taken from one listener this
// cycle. Senders are told apart by address (not port); past kMaxSenders
// distinct ones, the rest share one count.
class SenderCounts {
 public:
  // Counts one more datagram from `source`; false when the sender has had
  // its share already.
  bool Take(const uint8_t* source, bool ipv4) {
    Sender key{};
    if (ipv4) {
      const auto* a = reinterpret_cast<const platform::SocketAddress4*>(source);
      std::memcpy(key.bytes, &a->sin_addr, 4);
    } else {
      const auto* a = reinterpret_cast<const platform::SocketAddress6*>(source);
      std::memcpy(key.bytes, &a->sin6_addr, 16);
    }
    for (Sender& s : senders_) {
      if (std::memcmp(s.bytes, key.bytes, sizeof key.bytes) == 0)
        return ++s.count <= kDatagramsPerListener;
    }
    if (senders_.size() < kMaxSenders) {
      key.count = 1;
      senders_.push_back(key);
      return true;
    }
    return ++rest_ <= kDatagramsPerListener;
  }

 private:
  static constexpr size_t kMaxSenders = 64;
  struct Sender {
    uint8_t bytes[16];
    int count;
  };
  std::vector<Sender> senders_;
  int rest_ = 0;
};

}  // namespace

bool ParseAnnouncement(const uint8_t* d, size_t length, Announcement* out) {
  if (length < static_cast<size_t>(link::kAnnouncementLength)) return false;
  if (link::HeaderLength(d) < static_cast<uint32_t>(link::kAnnouncementLength)) return false;
  if (link::HeaderType(d) != link::kPhoneAnnouncement) return false;
  const char* name = reinterpret_cast<const char*>(d + kNameOffset);
  const void* nul = std::memchr(name, 0, kNameLength);
  size_t nameLength = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - name)
                                     : static_cast<size_t>(kNameLength);
  out->id = link::PhoneId::FromBytes(d + 4);
  out->kind = link::GetU16(d + 20);
  out->name.assign(name, nameLength);
  return true;
}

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
                          const std::atomic<link::NetworkPhoneSink*>& sink, int listenMs) {
  uint8_t datagram[kDatagramBufferLength];
  alignas(platform::SocketAddressStorage) uint8_t source[kSourceBufferLength];
  std::vector<int> taken(listeners.size(), 0);
  std::vector<SenderCounts> senders(listeners.size());
  std::vector<platform::UdpSocket*> waiting(listeners.size(), nullptr);
  double end = platform::MonotonicSeconds() + listenMs / 1000.0;
  // Relaxed: a stale "running" costs at most one more wait step.
  while (running.load(std::memory_order_relaxed)) {
    int left = static_cast<int>((end - platform::MonotonicSeconds()) * 1000.0);
    if (left <= 0) break;
    // One wait for all the listeners that may still read this cycle: a
    // silent one, or one that keeps receiving, never holds up another.
    bool any = false;
    for (size_t k = 0; k < listeners.size(); ++k) {
      waiting[k] = taken[k] < kDatagramsReadPerListener ? listeners[k]->Socket() : nullptr;
      any = any || waiting[k] != nullptr;
    }
    int step = std::min(left, kListenStepMs);
    if (!any) {
      platform::SleepMs(step);
      continue;
    }
    if (!platform::UdpSocket::WaitForAny(waiting.data(), waiting.size(), step)) continue;
    for (size_t k = 0; k < listeners.size(); ++k) {
      if (waiting[k] == nullptr) continue;
      while (taken[k] < kDatagramsReadPerListener && running.load(std::memory_order_relaxed)) {
        std::memset(source, 0, sizeof source);
        size_t sourceLength = listeners[k]->IsIpv4() ? sizeof(platform::SocketAddress4)
                                                     : sizeof(platform::SocketAddress6);
        long n = waiting[k]->ReceiveFrom(datagram, sizeof datagram,
                                         reinterpret_cast<platform::SocketAddress*>(source),
                                         &sourceLength, false);
        if (n < 0) break;  // nothing more waits on this listener now
        ++taken[k];
        // A sender past its share this cycle: passed over, whatever it is.
        if (!senders[k].Take(source, listeners[k]->IsIpv4())) continue;
        // Too short or too long for an announcement: passed over, as anyone
        // on the network can send such; it still counts toward the sender's share.
        if (n < link::kAnnouncementLength || n > kDatagramBufferLength) continue;
        Report(datagram, static_cast<size_t>(n),
               reinterpret_cast<const platform::SocketAddress*>(source), sink);
      }
    }
  }
}

}  // namespace zelvo::discovery
