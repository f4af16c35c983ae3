/*
 * Sends phone announcements by multicast over IPv4 and IPv6, and measures how long a receiver
 * takes to report each new phone. The sender holds one socket per family, both directed at the
 * same interface. The measurement runs in the caller's thread: it resends a datagram at a fixed
 * interval, polls the caller's callback in between, and keeps a second phone announcing on the
 * other family.
 */
#include "support/GroupSender.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "link/WireFormat.h"
#include "platform/Clock.h"

namespace zelvo::test {

GroupSender::GroupSender(const std::string& interface) {
  index_ = if_nametoindex(interface.c_str());
  int on = 1;
  fd4_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // ip_mreqn selects the interface by index, so its IPv4 address need not be known.
  ip_mreqn via{};
  via.imr_ifindex = static_cast<int>(index_);
  setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  fd6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index_, sizeof index_);
  setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
}

GroupSender::~GroupSender() {
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
}

bool GroupSender::Send(bool ipv6, const std::vector<uint8_t>& d) {
  ssize_t sent = -1;
  if (ipv6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(4698);
    inet_pton(AF_INET6, "ff02::2:d644", &to.sin6_addr);
    // A link-local group such as ff02:: exists on every link, so the scope id has to say which one
    // is meant.
    to.sin6_scope_id = index_;
    sent = sendto(fd6_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4698);
    inet_pton(AF_INET, "239.255.188.58", &to.sin_addr);
    sent = sendto(fd4_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // A failed sendto returns -1, which no datagram size equals, so errors give false too.
  return sent == static_cast<ssize_t>(d.size());
}

// Bytes the name does not fill stay zero. The name starts at byte 24 and is cut at 255 bytes,
// which leaves a final zero in the 280-byte datagram. `kind` is stored low byte first: 5 becomes
// 5, 0.
std::vector<uint8_t> AnnouncementDatagram(const link::PhoneId& id, uint16_t kind,
                                          const std::string& name) {
  std::vector<uint8_t> d(link::kAnnouncementLength, 0);
  link::PutU32(d.data(), link::HeaderWord(link::kPhoneAnnouncement, link::kAnnouncementLength));
  std::memcpy(d.data() + 4, id.bytes.data(), 16);
  d[20] = static_cast<uint8_t>(kind);
  d[21] = static_cast<uint8_t>(kind >> 8);
  std::memcpy(d.data() + 24, name.data(), std::min<size_t>(name.size(), 255));
  return d;
}

std::vector<double> FirstDatagramToReported(
    GroupSender& sender, int trials, const std::function<link::PhoneId(int)>& idOf,
    const std::function<bool(const link::PhoneId&)>& reported, const link::PhoneId& otherId,
    double interval, double timeoutSeconds) {
  std::vector<uint8_t> other = AnnouncementDatagram(otherId, 5, "Other");
  double otherDue = 0;
  bool newOnIpv6 = false;
  // Waits `seconds` while the other phone keeps announcing.
  auto pass = [&](double seconds) {
    double end = platform::MonotonicSeconds() + seconds;
    while (platform::MonotonicSeconds() < end) {
      if (platform::MonotonicSeconds() >= otherDue) {
        // newOnIpv6 is captured by reference, so this phone changes family when a trial flips it.
        // otherDue outlives each call, which keeps the pace across trials.
        sender.Send(!newOnIpv6, other);
        otherDue = platform::MonotonicSeconds() + interval;
      }
      platform::SleepMs(1);
    }
  };
  std::vector<double> seconds;
  // The pause before trial 0 is 0.04 s and before trial 1 0.177 s; at trial 6, 822 wraps to 122
  // and gives 0.162 s.
  for (int trial = 0; trial < trials; ++trial) {
    // Spread over more than a cycle of the receiver, in steps that are not
    // a divisor of it.
    pass(0.04 + (trial * 137) % 700 / 1000.0);
    newOnIpv6 = trial % 2 == 1;
    link::PhoneId id = idOf(trial);
    std::vector<uint8_t> d = AnnouncementDatagram(id, 5, "Trial");
    double start = platform::MonotonicSeconds();
    // Due at once, so the first datagram leaves as the clock starts.
    double due = start;
    double took = -1;
    while (platform::MonotonicSeconds() - start < timeoutSeconds) {
      if (platform::MonotonicSeconds() >= due) {
        sender.Send(newOnIpv6, d);
        // Counting from the previous due time, not from now, keeps a slow `reported` from
        // stretching the average interval.
        due += interval;
      }
      if (reported(id)) {
        took = platform::MonotonicSeconds() - start;
        break;
      }
      pass(0.001);
    }
    seconds.push_back(took);
  }
  return seconds;
}

}  // namespace zelvo::test
