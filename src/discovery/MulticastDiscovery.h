// The multicast side of discovery: opens one listener per usable adapter
// address at the start of each discovery run and, once per cycle, reads the
// phones' announcements from them and reports each valid one. Everything
// here runs on the discovery thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "discovery/MulticastListener.h"
#include "link/PhoneSinks.h"
#include "platform/NetworkAdapters.h"

namespace zelvo::discovery {

using ListenerSet = std::vector<std::unique_ptr<MulticastListener>>;

// At most this many datagrams are read from one listener per cycle.
inline constexpr int kDatagramsPerListener = 20;
inline constexpr int kDatagramBufferLength = 560;
inline constexpr int kSourceBufferLength = 128;
// How long one cycle listens.
inline constexpr int kListenMs = 500;

// Listeners for the system's adapter list; none when there is no list.
ListenerSet OpenListeners();
// Listeners for `adapters`: every adapter that is up and neither a tunnel nor
// the loopback gets one IPv4 listener per IPv4 address and one IPv6 listener
// (on its interface) per IPv6 address; those that fail to open are dropped.
ListenerSet OpenListeners(const std::vector<platform::NetworkAdapter>& adapters);

// Listens for `listenMs` (the discovery cycle's pause), while `running`
// holds, reading each datagram as it arrives, at most 20 from one listener.
// A datagram shorter than 280 bytes or longer than 560 is passed over (and
// counts toward the 20). Each announcement (header length at least 280,
// type 1) goes to the sink, when one is set at that moment, with the
// sender's address and port 4699. Without listeners it only waits.
void ReceiveAnnouncements(const ListenerSet& listeners, const std::atomic<bool>& running,
                          const std::atomic<link::NetworkPhoneSink*>& sink,
                          int listenMs = kListenMs);

}  // namespace zelvo::discovery
