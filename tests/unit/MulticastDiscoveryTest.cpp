// The multicast listeners and ReceiveAnnouncements against real datagrams,
// inside a private network (tests/netns): which adapters get listeners, what
// a listener reads per cycle, which datagrams become reports, and the
// error-trail records of failed binds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/MulticastDiscovery.h"
#include "link/WireFormat.h"
#include "netns/NetNamespace.h"
#include "platform/NetworkAdapters.h"
#include "support/DeviceService.h"
#include "support/TestEnvironment.h"

namespace zelvo::discovery {
namespace {

namespace netns = test::netns;

// Owns copies of what one PhoneFound call passed, so a test can examine the report after that call
// and its arguments are gone.
struct Found {
  link::PhoneId id;
  uint32_t kind = 0;
  std::string name;
  platform::SocketAddressStorage address{};
  // Kept exactly as reported, in network byte order, so tests compare it with an htons value.
  uint16_t port = 0;
};

// Collects reports until a test takes them. The lock covers both the append and the take, so the
// sink also holds up if reports come from another thread.
class RecordingSink : public link::NetworkPhoneSink {
 public:
  void PhoneFound(const link::PhoneId& id, uint32_t kind, const std::string& name,
                  const platform::SocketAddress* address, uint16_t port) override {
    Found f;
    f.id = id;
    f.kind = kind;
    f.name = name;
    // The family decides how many bytes may be read: a sockaddr_in is shorter than a sockaddr_in6,
    // and copying the longer size from an IPv4 address would read past it. A family other than
    // AF_INET is treated as IPv6, and a null address is not allowed.
    std::memcpy(&f.address, address,
                address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    f.port = port;
    std::lock_guard<std::mutex> lock(lock_);
    found_.push_back(f);
  }
  std::vector<Found> Take() {
    std::lock_guard<std::mutex> lock(lock_);
    // Leaves the list empty, so each Take returns just the reports made since the previous one.
    // Loops that run several cases against one sink rely on this.
    return std::exchange(found_, {});
  }

 private:
  std::mutex lock_;
  std::vector<Found> found_;
};

// Builds a datagram whose stated length and real size are set apart: `length` and `type` go into
// the header word, while `size` is the number of bytes sent. Passing length 279 gives a full
// 280-byte datagram that claims to be shorter; passing size 279 gives a cut datagram that claims
// 280. `size` must leave room for the 24 bytes before the name and for the name itself.
std::vector<uint8_t> Announcement(uint8_t idByte, uint16_t kind, const std::string& name,
                                  uint32_t length = 280, uint8_t type = 1, size_t size = 280) {
  std::vector<uint8_t> d(size, 0);
  link::PutU32(d.data(), link::HeaderWord(type, length));
  // The sixteen id bytes count up from idByte, so 0x40 gives 0x40 to 0x4F. Id() must fill its
  // bytes the same way, or no report would match.
  for (int i = 0; i < 16; ++i) d[4 + i] = static_cast<uint8_t>(idByte + i);
  // The kind travels low byte first. Bytes 22 and 23 stay zero, and the name starts at 24.
  d[20] = static_cast<uint8_t>(kind);
  d[21] = static_cast<uint8_t>(kind >> 8);
  // At most 256 characters are copied, which fill bytes 24 to 279 of a 280-byte datagram exactly.
  // A 300-character name therefore leaves no terminating NUL, while a shorter one is ended by the
  // zeros already there.
  std::memcpy(d.data() + 24, name.data(), std::min<size_t>(name.size(), 256));
  return d;
}

// The id that Announcement(idByte, ...) carries, for comparing with a report.
link::PhoneId Id(uint8_t idByte) {
  link::PhoneId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(idByte + i);
  return id;
}

in_addr Address4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a;
}

// Takes the port in host order. The default of 0 lets bind choose a free port, which is how the
// IPv4 Sender gets its own.
sockaddr_in Socket4(const std::string& text, uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = Address4(text);
  return a;
}

// Sends to a group from one end of the pair (out of zv0, received on zv1),
// without a local copy, so each datagram arrives exactly once.
class Sender {
 public:
  explicit Sender(bool ipv6) : ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int off = 0;
    if (ipv6) {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      inet_pton(AF_INET6, netns::Ipv6A().c_str(), &local.sin6_addr);
      // A link-local address is ambiguous without its interface, so bind needs the scope. The same
      // index then selects the outgoing interface for multicast.
      local.sin6_scope_id = if_nametoindex(netns::InterfaceA().c_str());
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      unsigned index = local.sin6_scope_id;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
    } else {
      sockaddr_in local = Socket4(netns::Ipv4A());
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      // For IPv4 the outgoing interface is chosen by its address, where the IPv6 branch passes an
      // index.
      in_addr out = local.sin_addr;
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    }
  }
  ~Sender() { close(fd_); }

  // The assertion inside is fatal to this function only: after a failed send the calling test
  // carries on with the failure recorded, and a following Probe::Saw waits until it times out.
  void Send(const std::vector<uint8_t>& d) {
    ssize_t sent;
    if (ipv6_) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kAnnouncementGroupPort);
      inet_pton(AF_INET6, kAnnouncementGroup6, &to.sin6_addr);
      to.sin6_scope_id = if_nametoindex(netns::InterfaceA().c_str());
      sent = sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in to = Socket4(kAnnouncementGroup4, kAnnouncementGroupPort);
      sent = sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ASSERT_EQ(sent, static_cast<ssize_t>(d.size())) << strerror(errno);
  }
  // The port the kernel picked at bind, in host order. It differs from the group port that Send
  // addresses.
  uint16_t Port() const {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ipv6_ ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  }

 private:
  bool ipv6_;
  int fd_;
};

// A socket of its own on the group port: every datagram delivered to the
// port reaches each socket on it in the same pass, so once the probe has a
// datagram, the listeners have it too.
class Probe {
 public:
  // Joins the group on zv1, where the Sender's datagrams arrive. Create it before sending, since a
  // datagram that arrives before the bind and the join is not queued for this socket.
  explicit Probe(bool ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Must be set before bind: the listeners under test already hold this port, and without
    // address reuse the bind would be refused.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      // Restricts the wildcard socket to IPv6, so it does not claim the IPv4 side of the port as
      // well.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(kAnnouncementGroupPort);
      bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
      ipv6_mreq m{};
      inet_pton(AF_INET6, kAnnouncementGroup6, &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = if_nametoindex(netns::InterfaceB().c_str());
      setsockopt(fd_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
    } else {
      sockaddr_in any = Socket4("0.0.0.0", kAnnouncementGroupPort);
      bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
      ip_mreq m{};
      m.imr_multiaddr = Address4(kAnnouncementGroup4);
      m.imr_interface = Address4(netns::Ipv4B());
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
  }
  ~Probe() { close(fd_); }
  // True once `count` datagrams have arrived (generous time-out).
  bool Saw(int count) {
    char buffer[2048];
    for (int i = 0; i < count; ++i) {
      pollfd p{fd_, POLLIN, 0};
      // The ten seconds apply to each datagram, not to the whole count, and the first wait that
      // runs out ends the call.
      if (poll(&p, 1, 10000) != 1) return false;
      // Receiving removes the datagram from the probe's queue, so a later Saw counts only what
      // came after. A test that sends one more datagram therefore asks for 1 again, not for the
      // running total.
      if (recv(fd_, buffer, sizeof buffer, 0) < 0) return false;
    }
    return true;
  }

 private:
  int fd_;
};

// Base for the tests that need the zv0/zv1 pair. Started directly, outside the private network,
// they skip themselves; the plain test at the end of the file runs them inside it.
class MulticastInPrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::InPrivateNetwork()) GTEST_SKIP() << "run by MulticastDiscovery.InPrivateNetwork";
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failure, so both are ruled out before the mark is left.
    // A run in which everything was skipped thus leaves no mark.
    if (!HasFailure() && !IsSkipped()) netns::MarkChildRan();
  }

  // The listener set of one IPv4 listener on zv1's address.
  static ListenerSet ListenerOnB() {
    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. If
    // Open fails, the listener is still put in the set.
    ListenerSet set;
    auto l = std::make_unique<MulticastListenerV4>(Socket4(netns::Ipv4B()));
    EXPECT_TRUE(l->Open());
    set.push_back(std::move(l));
    return set;
  }

  // One call is one reading cycle. `running` and `sinkPointer` are members so that a test can
  // change them between cycles.
  void Receive(const ListenerSet& set) { ReceiveAnnouncements(set, running, sinkPointer); }

  test::TestEnvironment env;
  RecordingSink sink;
  std::atomic<bool> running{true};
  // Declared after `sink`, whose address it takes. Tests may set it to null to stand for having no
  // receiver.
  std::atomic<link::NetworkPhoneSink*> sinkPointer{&sink};
};

// The reported port and the port inside the reported address are different things: the first is
// 4699 in network order, the second is the ephemeral port the datagram was sent from.
TEST_F(MulticastInPrivateNetwork, ReportsAnAnnouncementWithTheSenderAndPort4699) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    ListenerSet set;
    if (ipv6) {
      set.push_back(
          std::make_unique<MulticastListenerV6>(if_nametoindex(netns::InterfaceB().c_str())));
    } else {
      set.push_back(std::make_unique<MulticastListenerV4>(Socket4(netns::Ipv4B())));
    }
    // The listener, and then the probe, must be in the group before the datagram leaves, or it
    // would be lost to them.
    ASSERT_TRUE(set[0]->Open());
    Probe probe(ipv6);
    Sender sender(ipv6);
    // A kind with its top bit set shows how it is widened: sign extension would turn 0xFFFF into
    // 0xFFFFFFFF.
    sender.Send(Announcement(0x40, 0xFFFF, "Pixel 8"));
    ASSERT_TRUE(probe.Saw(1));
    Receive(set);
    std::vector<Found> found = sink.Take();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, Id(0x40));
    EXPECT_EQ(found[0].kind, 0xFFFFu);  // zero-extended
    EXPECT_EQ(found[0].name, "Pixel 8");
    EXPECT_EQ(found[0].port, htons(4699));
    if (ipv6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(found[0].address);
      in6_addr expected{};
      inet_pton(AF_INET6, netns::Ipv6A().c_str(), &expected);
      EXPECT_EQ(a.sin6_family, AF_INET6);
      EXPECT_EQ(std::memcmp(&a.sin6_addr, &expected, 16), 0);
      // Link-local: the scope is the interface it arrived on.
      EXPECT_EQ(a.sin6_scope_id, if_nametoindex(netns::InterfaceB().c_str()));
      EXPECT_EQ(ntohs(a.sin6_port), sender.Port());
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in&>(found[0].address);
      EXPECT_EQ(a.sin_family, AF_INET);
      EXPECT_EQ(a.sin_addr.s_addr, Address4(netns::Ipv4A()).s_addr);
      EXPECT_EQ(ntohs(a.sin_port), sender.Port());  // the sender's own port
    }
  }
}

// One batch of datagrams followed by two reading cycles. `first` and `second` list the expected
// reports in order, and `firstName` is the name expected for the reports of the first cycle.
struct DatagramCase {
  const char* what;
  std::vector<std::vector<uint8_t>> datagrams;
  // Reports (by id byte) of the first and the second cycle.
  std::vector<uint8_t> first, second;
  std::string firstName = "A";
};

TEST_F(MulticastInPrivateNetwork, WhichDatagramsAreReportedPerCycle) {
  // Ten datagrams of type 2 and ten with a stated length of 279 use up the sender's twenty, so the
  // valid announcement with id 9 comes 21st and is not reported.
  std::vector<std::vector<uint8_t>> twentyIgnored;
  for (int i = 0; i < 10; ++i) twentyIgnored.push_back(Announcement(1, 2, "A", 280, 2));
  for (int i = 0; i < 10; ++i) twentyIgnored.push_back(Announcement(1, 2, "A", 279));
  twentyIgnored.push_back(Announcement(9, 2, "A"));
  std::vector<std::vector<uint8_t>> twentyFive;
  std::vector<uint8_t> firstTwenty;
  // Ids run from 0x80 to 0x98, and the first twenty end at 0x93. The last five should appear in
  // neither cycle.
  for (uint8_t i = 0; i < 25; ++i) {
    twentyFive.push_back(Announcement(static_cast<uint8_t>(0x80 + i), 2, "A"));
    if (i < 20) firstTwenty.push_back(static_cast<uint8_t>(0x80 + i));
  }
  // Twenty datagrams too short to be announcements, as a flood would send.
  std::vector<std::vector<uint8_t>> twentyShort;
  // The same arrangement with datagrams that are really short: twenty of 150 bytes, then a valid
  // one with id 11 that comes too late.
  for (int i = 0; i < 20; ++i) twentyShort.push_back(std::vector<uint8_t>(150, 0xA5));
  twentyShort.push_back(Announcement(11, 2, "A"));
  // The size limits are tested on both sides: 279 bytes is too short and 280 enough, 560 is
  // accepted and 561 is not. The second list is empty in all cases, since nothing may carry over
  // into the next cycle.
  const DatagramCase cases[] = {
      {"a 279-byte datagram is passed over and reading goes on",
       {Announcement(1, 2, "A", 280, 1, 279), Announcement(2, 2, "A")},
       {2},
       {}},
      {"short datagrams of any size and content are passed over",
       {std::vector<uint8_t>(1, 0), std::vector<uint8_t>(150, 0xFF), Announcement(12, 2, "A")},
       {12},
       {}},
      // The sender's 21st datagram of the cycle is passed over, not kept
      // for the next cycle: a flood of one sender is dropped, not queued.
      {"short datagrams count toward their sender's 20", twentyShort, {}, {}},
      {"type 2 and length 279 are ignored but read on",
       {Announcement(1, 2, "A", 280, 2), Announcement(3, 2, "A", 279), Announcement(4, 2, "A")},
       {4},
       {}},
      {"a longer length field and a longer datagram are fine",
       {Announcement(5, 2, "A", 0xFFFFFF), Announcement(6, 2, "A", 280, 1, 560)},
       {5, 6},
       {}},
      {"a datagram over 560 bytes is passed over and reading goes on",
       {Announcement(7, 2, "A", 280, 1, 561), Announcement(8, 2, "A")},
       {8},
       {}},
      {"ignored datagrams count toward their sender's 20", twentyIgnored, {}, {}},
      {"at most 20 of one sender per cycle, the rest passed over", twentyFive, firstTwenty, {}},
      {"a name without its NUL is 256 characters",
       {Announcement(10, 2, std::string(300, 'n'))},
       {10},
       {},
       std::string(256, 'n')},
  };
  // All cases share one listener and one sender. The count of twenty must therefore start afresh
  // in each cycle, and a datagram left unread by one case would spoil the next.
  ListenerSet set = ListenerOnB();
  Probe probe(false);
  Sender sender(false);
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& d : c.datagrams) sender.Send(d);
    // Waits for the whole batch, so that a missing report means the datagram was passed over and
    // not that it was still on its way.
    ASSERT_TRUE(probe.Saw(static_cast<int>(c.datagrams.size())));
    for (const auto* expected : {&c.first, &c.second}) {
      Receive(set);
      std::vector<Found> found = sink.Take();
      // Fatal on purpose: the loop below indexes `expected` by the position in `found`.
      ASSERT_EQ(found.size(), expected->size());
      for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].id, Id((*expected)[i]));
        EXPECT_EQ(found[i].name, expected == &c.first ? c.firstName : "A");
      }
    }
  }
}

TEST_F(MulticastInPrivateNetwork, TheNextListenerIsReadAfterTwenty) {
  // Two listeners on zv1 take every datagram that arrives there, so each holds 25.
  ListenerSet set;
  set.push_back(std::make_unique<MulticastListenerV4>(Socket4(netns::Ipv4B())));
  set.push_back(std::make_unique<MulticastListenerV4>(Socket4(netns::Ipv4B())));
  ASSERT_TRUE(set[0]->Open());
  ASSERT_TRUE(set[1]->Open());
  Probe probe(false);
  Sender sender(false);
  for (uint8_t i = 0; i < 25; ++i) sender.Send(Announcement(i, 2, "A"));
  ASSERT_TRUE(probe.Saw(25));
  Receive(set);
  // Twenty from each of the two listeners. The limit is counted per listener, since a count shared
  // between them would give 20, and no limit would give 50.
  EXPECT_EQ(sink.Take().size(), 40u);
  // The sender's other five on each listener were passed over in that cycle.
  Receive(set);
  EXPECT_EQ(sink.Take().size(), 0u);
}

// A datagram sent out of zv0 arrives on zv1 only: the listeners of zv0 must
// not hear it, as they would with Linux's default of taking every group any
// socket of the machine joined.
TEST_F(MulticastInPrivateNetwork, EachListenerHearsOnlyItsOwnInterface) {
  unsigned a = if_nametoindex(netns::InterfaceA().c_str());
  unsigned b = if_nametoindex(netns::InterfaceB().c_str());
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    ListenerSet onA, onB;
    if (ipv6) {
      onA.push_back(std::make_unique<MulticastListenerV6>(a));
      onB.push_back(std::make_unique<MulticastListenerV6>(b));
    } else {
      onA.push_back(std::make_unique<MulticastListenerV4>(Socket4(netns::Ipv4A())));
      onB.push_back(std::make_unique<MulticastListenerV4>(Socket4(netns::Ipv4B())));
    }
    ASSERT_TRUE(onA[0]->Open());
    ASSERT_TRUE(onB[0]->Open());
    Probe probe(ipv6);
    Sender sender(ipv6);
    sender.Send(Announcement(0x20, 2, "A"));
    ASSERT_TRUE(probe.Saw(1));
    // The listener of zv0 is read alone first. The later read on zv1 proves that the datagram was
    // there to be heard, so the empty result means something.
    Receive(onA);
    EXPECT_TRUE(sink.Take().empty()) << "a listener of zv0 heard what arrived on zv1";
    Receive(onB);
    EXPECT_EQ(sink.Take().size(), 1u);
  }
}

TEST_F(MulticastInPrivateNetwork, NoSinkDropsAndNotRunningLeavesDatagramsWaiting) {
  ListenerSet set = ListenerOnB();
  Probe probe(false);
  Sender sender(false);
  sender.Send(Announcement(1, 2, "A"));
  ASSERT_TRUE(probe.Saw(1));
  // With `running` false the cycle ends without reading, so datagram 1 stays in the socket's
  // queue.
  running = false;
  Receive(set);  // reads nothing
  running = true;
  sinkPointer = nullptr;
  sender.Send(Announcement(2, 2, "A"));
  // Asks for one because the probe already consumed datagram 1. The listener now holds both 1 and
  // 2.
  ASSERT_TRUE(probe.Saw(1));
  Receive(set);  // reads both, reports neither
  sinkPointer = &sink;
  sender.Send(Announcement(3, 2, "A"));
  ASSERT_TRUE(probe.Saw(1));
  Receive(set);
  std::vector<Found> found = sink.Take();
  // Only id 3 is left: had the cycle without a sink not read its datagrams, 1 and 2 would be
  // reported here too.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, Id(3));
}

// Adapters of the private network, as the system lists them: zv0 with a
// second IPv4 address, zv1 with a second IPv6 address, a pair zv2/zv3 that is
// down, lo, and a tun device that is up (when the machine has /dev/net/tun).
class AdaptersInPrivateNetwork : public MulticastInPrivateNetwork {
 protected:
  void SetUp() override {
    MulticastInPrivateNetwork::SetUp();
    // A skip in the base SetUp returns from that function only, so it is checked again before any
    // adapter is changed.
    if (IsSkipped()) return;
    ASSERT_EQ(Ip("addr add 10.233.0.11/24 dev zv0"), 0);
    // `nodad` turns off duplicate address detection, so the address is usable at once instead of
    // staying tentative for a while.
    ASSERT_EQ(Ip("-6 addr add fe80::b:2/64 dev zv1 nodad"), 0);
    // A new veth pair starts down and neither end is brought up here. The address added to zv2
    // gives it something to listen on, so its state alone must exclude it.
    ASSERT_EQ(Ip("link add zv2 type veth peer name zv3"), 0);
    ASSERT_EQ(Ip("addr add 10.233.1.1/24 dev zv2"), 0);
    tun_ = OpenTun();
    if (tun_ >= 0) {
      ASSERT_EQ(Ip("link set zt0 up"), 0);
      ASSERT_EQ(Ip("addr add 10.233.2.1/24 dev zt0"), 0);
    }
  }
  void TearDown() override {
    // Deleting one end of a veth pair removes the other as well. Exit codes are ignored here, so a
    // failing command does not fail the test.
    Ip("link del zv2");
    Ip("addr del 10.233.0.11/24 dev zv0");
    Ip("-6 addr del fe80::b:2/64 dev zv1");
    // The tun device is not persistent, so closing its descriptor removes zt0 together with its
    // address.
    if (tun_ >= 0) close(tun_);
    MulticastInPrivateNetwork::TearDown();
  }

  static int Ip(const std::string& arguments) {
    return test::RunProgram("/bin/sh", {"-c", "ip " + arguments}).exitCode;
  }
  // A tun device attached to this process, so it runs; -1 when none can be made.
  static int OpenTun() {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The request is zeroed and one byte is held back, so the name stays terminated.
    std::strncpy(request.ifr_name, "zt0", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  int tun_ = -1;
};

// Returns a pointer into `list`, or null when no adapter has the name. The pointer is good only
// while the list is neither changed nor destroyed.
const platform::NetworkAdapter* Named(const std::vector<platform::NetworkAdapter>& list,
                                      const std::string& name) {
  for (const auto& a : list) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

TEST_F(AdaptersInPrivateNetwork, TheSystemListGivesKindStateIndexAndAddresses) {
  std::vector<platform::NetworkAdapter> list;
  ASSERT_TRUE(platform::ListNetworkAdapters(&list));
  const platform::NetworkAdapter* lo = Named(list, "lo");
  const platform::NetworkAdapter* zv0 = Named(list, "zv0");
  const platform::NetworkAdapter* zv1 = Named(list, "zv1");
  const platform::NetworkAdapter* zv2 = Named(list, "zv2");
  // Stops the test before a missing adapter is dereferenced below.
  ASSERT_TRUE(lo && zv0 && zv1 && zv2);
  EXPECT_EQ(lo->type, platform::kAdapterLoopback);
  EXPECT_EQ(lo->operStatus, platform::kAdapterUp);
  EXPECT_EQ(zv0->type, platform::kAdapterEthernet);
  EXPECT_EQ(zv0->operStatus, platform::kAdapterUp);
  EXPECT_EQ(zv0->ipv6Index, if_nametoindex("zv0"));
  EXPECT_EQ(zv2->operStatus, platform::kAdapterDown);
  // The order matters too: the IPv4 addresses come first, in the order they were added, then the
  // link-local IPv6 address.
  ASSERT_EQ(zv0->unicast.size(), 3u);  // two IPv4, one IPv6
  EXPECT_EQ(zv0->unicast[0].ss_family, AF_INET);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(zv0->unicast[0]).sin_addr.s_addr,
            Address4("10.233.0.1").s_addr);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(zv0->unicast[1]).sin_addr.s_addr,
            Address4("10.233.0.11").s_addr);
  EXPECT_EQ(zv0->unicast[2].ss_family, AF_INET6);
  EXPECT_EQ(zv1->unicast.size(), 3u);  // one IPv4, two IPv6
  if (tun_ >= 0) {
    const platform::NetworkAdapter* tun = Named(list, "zt0");
    ASSERT_TRUE(tun);
    EXPECT_EQ(tun->type, platform::kAdapterTunnel);
    EXPECT_EQ(tun->operStatus, platform::kAdapterUp);
  }
}

TEST_F(AdaptersInPrivateNetwork, ListenersForEachAddressOfTheUsableAdaptersOnly) {
  // Without an argument the adapters come from the system, so this covers listing and filtering
  // together.
  ListenerSet set = OpenListeners();
  std::vector<std::string> made;
  // Turns each listener into a short text, the address for IPv4 and the interface name for IPv6,
  // so the whole set and its order can be compared at once.
  for (const auto& l : set) {
    char text[64] = "";
    if (l->IsIpv4()) {
      auto* v4 = static_cast<MulticastListenerV4*>(l.get());
      inet_ntop(AF_INET, &v4->AdapterAddress().sin_addr, text, sizeof text);
      made.push_back(std::string("v4 ") + text);
    } else {
      auto* v6 = static_cast<MulticastListenerV6*>(l.get());
      if_indextoname(v6->InterfaceIndex(), text);
      made.push_back(std::string("v6 ") + text);
    }
    EXPECT_NE(l->Socket(), nullptr);
  }
  // Nothing for lo, the pair that is down, or the tunnel; adapters in the
  // system's order (by index), each adapter's addresses in its own.
  std::vector<std::string> zv0{"v4 10.233.0.1", "v4 10.233.0.11", "v6 zv0"};
  // The interface name appears twice because zv1 has two IPv6 addresses and each gets a listener,
  // though both use the same interface index.
  std::vector<std::string> zv1{"v4 10.233.0.2", "v6 zv1", "v6 zv1"};
  // Which end of the pair has the lower index is not assumed; the expected list starts with
  // whichever it is.
  std::vector<std::string> expected = if_nametoindex("zv0") < if_nametoindex("zv1") ? zv0 : zv1;
  const auto& second = if_nametoindex("zv0") < if_nametoindex("zv1") ? zv1 : zv0;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(made, expected);
}

TEST_F(AdaptersInPrivateNetwork, AnAdapterListIsFilteredAsGiven) {
  // The same addresses under other adapter kinds and states: only the
  // usable ones are opened.
  auto adapter = [](uint32_t type, uint32_t status) {
    platform::NetworkAdapter a;
    a.name = "zv1";
    a.type = type;
    a.operStatus = status;
    a.ipv6Index = if_nametoindex("zv1");
    platform::SocketAddressStorage s{};
    std::memcpy(&s, &static_cast<const sockaddr_in&>(Socket4(netns::Ipv4B())), sizeof(sockaddr_in));
    a.unicast.push_back(s);
    return a;
  };
  std::vector<platform::NetworkAdapter> list{
      adapter(platform::kAdapterTunnel, platform::kAdapterUp),
      adapter(platform::kAdapterLoopback, platform::kAdapterUp),
      adapter(platform::kAdapterEthernet, platform::kAdapterDown),
      adapter(platform::kAdapterWireless, platform::kAdapterUp),
      adapter(platform::kAdapterOther, platform::kAdapterUp),
  };
  // The wireless and the other adapter remain, both up. The tunnel and the loopback are dropped
  // for their type, the Ethernet adapter for being down. The two that remain have the same
  // address, so sharing it is no obstacle.
  EXPECT_EQ(OpenListeners(list).size(), 2u);
}

// The two families leave different records, 119 for IPv4 and 181 for IPv6, so the trail tells
// which bind failed.
TEST_F(MulticastInPrivateNetwork, AFailedBindRecordsItsSiteAndDropsTheListener) {
  struct BindCase {
    const char* what;
    bool ipv6;
    const char* trail;
  };
  for (const BindCase& c : {BindCase{"IPv4", false, "we:mc:119"}, {"IPv6", true, "we:mc:181"}}) {
    SCOPED_TRACE(c.what);
    test::TestEnvironment fresh;  // an empty error trail
    // A socket on the port without SO_REUSEADDR keeps the listener out.
    int blocker = socket(c.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rc;
    if (c.ipv6) {
      int one = 1;
      setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(kAnnouncementGroupPort);
      rc = bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
      sockaddr_in any = Socket4("0.0.0.0", kAnnouncementGroupPort);
      rc = bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    // The blocker must really hold the port, or the listener's failure below would prove nothing.
    ASSERT_EQ(rc, 0);
    std::unique_ptr<MulticastListener> listener;
    if (c.ipv6) {
      listener = std::make_unique<MulticastListenerV6>(if_nametoindex("zv1"));
    } else {
      listener = std::make_unique<MulticastListenerV4>(Socket4(netns::Ipv4B()));
    }
    EXPECT_FALSE(listener->Open());
    EXPECT_EQ(listener->Socket(), nullptr);
    std::string stored = test::ReadFileBytes(fresh.TrailFile());
    // Skips the first four bytes of the file and expects the record with its closing NUL. The min
    // keeps substr from throwing when the file is shorter than four bytes, so a missing record
    // shows up as a failed comparison.
    EXPECT_EQ(stored.substr(std::min<size_t>(4, stored.size())), std::string(c.trail) + '\0');
    // Frees the port for the tests that open listeners afterwards.
    close(blocker);
  }
}

// Unlike a failed bind, a failed join leaves no record: the trail must still be empty after both
// families have been tried.
TEST_F(MulticastInPrivateNetwork, AFailedJoinDropsTheListenerQuietly) {
  // An address of no adapter: the bind works, the membership does not.
  MulticastListenerV4 listener(Socket4("10.99.0.1"));
  EXPECT_FALSE(listener.Open());
  EXPECT_EQ(listener.Socket(), nullptr);
  MulticastListenerV6 v6(9999);  // no such interface
  EXPECT_FALSE(v6.Open());
  EXPECT_EQ(test::ReadFileBytes(env.TrailFile()), "");
}

TEST(MulticastDiscovery, InPrivateNetwork) {
  // The filter names the fixtures, so tests of a further fixture built on these must be added here
  // or they will not run through this test.
  netns::ExpectPassInPrivateNetwork("MulticastInPrivateNetwork.*:AdaptersInPrivateNetwork.*");
}

}  // namespace
}  // namespace zelvo::discovery
