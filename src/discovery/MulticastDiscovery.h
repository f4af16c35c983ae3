// The multicast side of discovery: opens one listener per usable adapter
// address at the start of each discovery run and, once per cycle, reads the
// phones' announcements from them and reports each valid one. Everything
// here runs on the discovery thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/MulticastListener.h"
#include "link/PhoneId.h"
#include "link/PhoneSinks.h"
#include "platform/NetworkAdapters.h"

namespace zelvo::discovery {

using ListenerSet = std::vector<std::unique_ptr<MulticastListener>>;

// At most this many datagrams from one sender are taken from one listener
// per cycle; the sender's further datagrams of the cycle are read and passed
// over, so that one sender flooding a group cannot crowd out the others.
inline constexpr int kDatagramsPerListener = 20;
// At most this many datagrams in all are read from one listener per cycle.
inline constexpr int kDatagramsReadPerListener = 4000;
inline constexpr int kDatagramBufferLength = 560;
inline constexpr int kSourceBufferLength = 128;
// How long one cycle listens.
inline constexpr int kListenMs = 500;

// What a valid announcement datagram names.
struct Announcement {
  link::PhoneId id;
  uint16_t kind = 0;
  std::string name;  // up to the first NUL of the 256-byte field, all 256 when it has none
};

// One received datagram of `length` bytes: true when it is an announcement
// (at least 280 bytes, header length at least 280, type 1), with what it names.
bool ParseAnnouncement(const uint8_t* datagram, size_t length, Announcement* out);

// Listeners for the system's adapter list; none when there is no list.
ListenerSet OpenListeners();
// Listeners for `adapters`: every adapter that is up and neither a tunnel nor
// the loopback gets one IPv4 listener per IPv4 address and one IPv6 listener
// (on its interface) per IPv6 address; those that fail to open are dropped.
ListenerSet OpenListeners(const std::vector<platform::NetworkAdapter>& adapters);

// Listens for `listenMs` (the discovery cycle's pause), while `running`
// holds, reading each datagram as it arrives, at most 20 of one sender from
// one listener (the sender's others are read and passed over) and at most
// kDatagramsReadPerListener in all. A datagram shorter than 280 bytes or
// longer than 560 is passed over (and counts toward its sender's 20). Each announcement (header
// length at least 280, type 1) goes to the sink, when one is set at that moment, with the sender's
// address and port 4699. Without listeners it only waits.
void ReceiveAnnouncements(const ListenerSet& listeners, const std::atomic<bool>& running,
                          const std::atomic<link::NetworkPhoneSink*>& sink,
                          int listenMs = kListenMs);

}  // namespace zelvo::discovery
