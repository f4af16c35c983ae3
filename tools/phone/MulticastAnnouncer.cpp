/*
 * Opens one UDP socket for each address family asked for, ties it to the named interface and sends
 * the same announcement from it round after round. Open does all the setup that can fail and logs
 * the start; after that OnTimer sends a round whenever its time has come and moves the deadline
 * on. Both must be given times from the same clock. Each family keeps its own failure state, so
 * trouble with one neither stops nor hides the other.
 */
#include "MulticastAnnouncer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace zelvo::phone {

namespace {

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Binds `fd` to `address` when it is an IPv4 address other than loopback
// (any port); true when there was nothing to bind.
bool BindToPhoneAddress(int fd, const std::string& address) {
  // The port stays zero, so the system picks a free one.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // inet_pton returns 1 only for a well-formed IPv4 address, so an empty string or a host name
  // leaves the socket unbound and still counts as success.
  if (inet_pton(AF_INET, address.c_str(), &from.sin_addr) != 1) return true;
  const uint32_t host = ntohl(from.sin_addr.s_addr);
  if ((host >> 24) == 127 || host == INADDR_ANY) return true;
  return bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
}

}  // namespace

MulticastAnnouncer::MulticastAnnouncer(const Settings& settings, unsigned index, Bytes announcement,
                                       JsonLines& log, double now)
    : settings_(settings),
      index_(index),
      announcement_(std::move(announcement)),
      log_(log),
      start_(now),
      next_(now) {}

std::unique_ptr<MulticastAnnouncer> MulticastAnnouncer::Open(const Settings& settings,
                                                             Bytes announcement, JsonLines& log,
                                                             double now, std::string* error) {
  unsigned index = if_nametoindex(settings.interface.c_str());
  if (index == 0) {
    *error = "no network interface named \"" + settings.interface + "\"";
    return nullptr;
  }
  // Plain new because the constructor is private. The object owns its sockets from here on, so
  // every early return below closes whatever was opened: if IPv6 fails, the IPv4 socket goes too,
  // and the caller never gets half an announcer.
  std::unique_ptr<MulticastAnnouncer> a(
      new MulticastAnnouncer(settings, index, std::move(announcement), log, now));
  std::string failure;
  if (settings.ipv4) {
    a->v4_.fd = platform::UniqueFd(
        platform::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    int fd = a->v4_.fd.get().value;
    // Choosing by index rather than by address works even when several interfaces share an address
    // or this one has none yet.
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(index);
    if (fd < 0) {
      failure = Errno("IPv4 multicast socket");
    } else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
      failure = Errno(("IPv4 multicast on " + settings.interface).c_str());
    } else if (!BindToPhoneAddress(fd, settings.ipv4Address)) {
      failure = Errno(("IPv4 multicast from " + settings.ipv4Address).c_str());
    } else if (!SetInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1) ||
               !SetInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1)) {
      failure = Errno("IPv4 multicast TTL and loopback");
    }
    // The chain above stops at its first failing step, so this names that step alone.
    if (!failure.empty()) {
      *error = failure;
      return nullptr;
    }
  }
  // The same steps as for IPv4, except that IPv6 takes the interface index as a plain int and no
  // source address is bound.
  if (settings.ipv6) {
    a->v6_.fd = platform::UniqueFd(
        platform::Fd(socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    int fd = a->v6_.fd.get().value;
    if (fd < 0) {
      failure = Errno("IPv6 multicast socket");
    } else if (!SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index))) {
      failure = Errno(("IPv6 multicast on " + settings.interface).c_str());
    } else if (!SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1) ||
               !SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1)) {
      failure = Errno("IPv6 multicast hop limit and loopback");
    }
    if (!failure.empty()) {
      *error = failure;
      return nullptr;
    }
  }

  Json e = PhoneEvent("multicast_started");
  e["interface"] = settings.interface;
  e["index"] = index;
  Json groups = Json::array();
  // The port is spelled out in these texts, so a change to kMulticastPort must be made here as
  // well.
  if (settings.ipv4) groups.push_back(std::string(kMulticastGroupV4) + ":4698");
  if (settings.ipv6) {
    groups.push_back("[" + std::string(kMulticastGroupV6) + "%" + settings.interface + "]:4698");
  }
  e["groups"] = groups;
  e["interval_ms"] = std::round(settings.intervalSeconds * 1e6) / 1e3;
  log.Write(e);
  return a;
}

void MulticastAnnouncer::OnTimer(double now) {
  if (now < next_) return;
  // A family that was not asked for never got a socket and is passed over.
  if (v4_.fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMulticastPort);
    inet_pton(AF_INET, kMulticastGroupV4, &to.sin_addr);
    Send(v4_, &to, sizeof to);
  }
  if (v6_.fd) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMulticastPort);
    inet_pton(AF_INET6, kMulticastGroupV6, &to.sin6_addr);
    // A link-local group means nothing without its link.
    to.sin6_scope_id = index_;
    Send(v6_, &to, sizeof to);
  }
  // On the grid start + k * interval; rounds missed by a late loop are not made up.
  rounds_ = std::max<uint64_t>(
      rounds_ + 1,
      static_cast<uint64_t>(std::floor((now - start_) / settings_.intervalSeconds)) + 1);
  // With start 10, interval 1 and one round done, a call at 12.4 gives max(2, 2 + 1) = 3, so the
  // next round is due at 13. The rounds_ + 1 floor keeps the deadline moving even if the division
  // rounds down to a slot already served.
  next_ = start_ + static_cast<double>(rounds_) * settings_.intervalSeconds;
}

void MulticastAnnouncer::Send(Family& family, const void* address, size_t length) {
  ssize_t n =
      sendto(family.fd.get().value, announcement_.data(), announcement_.size(), MSG_DONTWAIT,
             static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
  if (n != static_cast<ssize_t>(announcement_.size())) {
    // Only the change from working to failing is logged, so a lost network does not fill the log.
    // There is no retry here; the next round tries again.
    if (!family.failing) {
      family.failing = true;
      Json e = PhoneEvent("multicast_error");
      e["family"] = family.name;
      e["interface"] = settings_.interface;
      e["message"] = n < 0 ? std::strerror(errno) : "short send";
      log_.Write(e);
    }
    return;
  }
  ++family.sent;
  // Success, failure, failure, success logs three events: sent with count 1, one error, then sent
  // with count 2, as failed sends are not counted.
  if (family.failing || !family.reported) {
    // The first datagram, and the first after a failure.
    family.failing = false;
    family.reported = true;
    Json e = PhoneEvent("multicast_sent");
    e["family"] = family.name;
    e["interface"] = settings_.interface;
    e["count"] = family.sent;
    e["length"] = announcement_.size();
    log_.Write(e);
  }
}

}  // namespace zelvo::phone
