// Sends the phone's 280-byte announcement to the discovery groups,
// 239.255.188.58 and ff02::2:d644 on UDP port 4698, from one interface at a
// fixed interval: link scope only (TTL and hop limit 1), with loopback on so
// listeners on the same machine hear it too. Event-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PhoneEvent.h"
#include "PhoneMessages.h"
#include "platform/UniqueFd.h"

namespace zelvo::phone {

inline constexpr char kMulticastGroupV4[] = "239.255.188.58";
inline constexpr char kMulticastGroupV6[] = "ff02::2:d644";
inline constexpr uint16_t kMulticastPort = 4698;

class MulticastAnnouncer {
 public:
  struct Settings {
    std::string interface;  // by name, e.g. "eth0"
    bool ipv4 = true;
    bool ipv6 = true;
    double intervalSeconds = 1.0;
    // The phone's IPv4 link address: IPv4 announcements leave from it when
    // it is an address other than loopback (the engine links to the sender
    // of an announcement, so phones sharing an interface under addresses
    // of their own are told apart). Empty or any other text: the
    // interface's first address, as the system picks it.
    std::string ipv4Address;
  };

  // Sockets for each family asked for; null with `error` set when the
  // interface is unknown or a socket cannot be set up. The first datagrams
  // are due at once.
  static std::unique_ptr<MulticastAnnouncer> Open(const Settings& settings, Bytes announcement,
                                                  JsonLines& log, double now, std::string* error);

  double NextDeadline() const { return next_; }
  // Announcement rounds done so far (each sends one datagram per family).
  uint64_t Rounds() const { return rounds_; }
  // Sends when due; failures are logged (once until the family recovers).
  void OnTimer(double now);

 private:
  struct Family {
    const char* name;  // "ipv4" or "ipv6"
    platform::UniqueFd fd;
    uint64_t sent = 0;
    bool failing = false;
    bool reported = false;  // the first success was logged
  };

  MulticastAnnouncer(const Settings& settings, unsigned index, Bytes announcement, JsonLines& log,
                     double now);
  void Send(Family& family, const void* address, size_t length);

  const Settings settings_;
  const unsigned index_;  // the interface's index
  const Bytes announcement_;
  JsonLines& log_;
  Family v4_{"ipv4", {}}, v6_{"ipv6", {}};
  double start_;
  uint64_t rounds_ = 0;  // sends done; the next is due at start_ + rounds_ * interval
  double next_;
};

}  // namespace zelvo::phone
