// Sends datagrams to the phones' announcement groups (239.255.188.58 and
// ff02::2:d644, port 4698) out of one interface of a private network, as a
// phone there would: with the sender's own copy looped back, so the
// datagram arrives on both ends of the pair. Only for use inside the
// private networks of tests/netns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/PhoneId.h"

namespace zelvo::test {

class GroupSender {
 public:
  // Both families out of `interface`.
  explicit GroupSender(const std::string& interface);
  ~GroupSender();
  GroupSender(const GroupSender&) = delete;
  GroupSender& operator=(const GroupSender&) = delete;

  // True when the datagram went out whole.
  bool Send(bool ipv6, const std::vector<uint8_t>& datagram);

 private:
  int fd4_ = -1;
  int fd6_ = -1;
  unsigned index_ = 0;
};

// A 280-byte announcement of `id` with its kind and name.
std::vector<uint8_t> AnnouncementDatagram(const link::PhoneId& id, uint16_t kind,
                                          const std::string& name);

// Seconds from the first announcement of a new id (sent again every
// `interval` seconds, as a phone does) to `reported(id)` holding, for
// `trials` ids made by `idOf(trial)`. All the while another phone,
// `otherId`, announces itself at the same pace on the other family (the new
// one takes IPv4 in even trials, IPv6 in odd ones), so some listeners of
// the receiver keep hearing datagrams that the new phone's never get.
// Successive trials start at spread-out moments of the receiver's cycle. A
// trial not reported within `timeoutSeconds` gives a negative value.
std::vector<double> FirstDatagramToReported(
    GroupSender& sender, int trials, const std::function<link::PhoneId(int)>& idOf,
    const std::function<bool(const link::PhoneId&)>& reported, const link::PhoneId& otherId,
    double interval, double timeoutSeconds);

}  // namespace zelvo::test
