// Strangers on the same network as the engine, played by small peers of
// the test's own inside the private network: a peer that accepts the link
// and says nothing, one that sends only messages no phone sends, one that
// sends random bytes, one that trickles its announcement a byte a second,
// one whose connections never complete, a computer announcing 200 made-up
// phones, and one sending 2,000 junk datagrams a second. In each case a real
// phone (the simulator) that starts while they are at it must still get
// the engine's link. The library runs through its C interface in a child
// process; every peer stops by itself within the test's bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LibraryHost.h"
#include "link/WireFormat.h"
#include "platform/Clock.h"
#include "support/GroupSender.h"

namespace zelvo::test {
namespace {

// Extra addresses of zv0 that the strangers use; the real phone keeps
// zv0's own address.
constexpr const char* kAttacker = "10.233.0.11";
constexpr const char* kFlooder = "10.233.0.12";
// Nothing a peer does goes on longer than this.
constexpr double kPeerLifeSeconds = 60.0;

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

link::PhoneId IdOf(uint8_t first, uint32_t n) {
  link::PhoneId id;
  id.bytes[0] = first;
  std::memcpy(id.bytes.data() + 4, &n, 4);
  id.bytes[15] = 0x5A;
  return id;
}

// Sends datagrams to the IPv4 announcement group from `source` (an address
// of zv0), looped back so both ends of the pair hear them.
class SourceSender {
 public:
  explicit SourceSender(const char* source) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Address(source, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ip_mreqn via{};
    via.imr_address = from.sin_addr;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    int on = 1;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  }
  ~SourceSender() { close(fd_); }
  void Send(const uint8_t* d, size_t n) {
    sockaddr_in to = Address("239.255.188.58", 4698);
    sendto(fd_, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
};

// A thread that runs `step` every `periodUs` until stopped or its life ends.
class Repeater {
 public:
  Repeater(int periodUs, std::function<void()> step)
      : thread_([this, periodUs, step] {
          double end = platform::MonotonicSeconds() + kPeerLifeSeconds;
          while (!stop_.load() && platform::MonotonicSeconds() < end) {
            step();
            usleep(static_cast<useconds_t>(periodUs));
          }
        }) {}
  ~Repeater() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Behaviour { kSilent, kUnknownTypes, kGarbage, kSlowAnnouncement };

// A stranger's link port (4699 on `ip`): each connection gets the next
// behaviour of the list, in turn. It counts the connections that have ended.
class StrangerLink {
 public:
  StrangerLink(const char* ip, std::vector<Behaviour> behaviours, link::PhoneId id)
      : behaviours_(std::move(behaviours)), announcement_(AnnouncementDatagram(id, 2, "Stranger")) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Address(ip, link::kPhonePort);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    accepter_ = std::thread([this] { Accept(); });
  }
  ~StrangerLink() {
    stop_.store(true);
    accepter_.join();
    for (std::thread& t : served_) t.join();
    close(fd_);
  }
  bool Ok() const { return ok_; }
  int Ended() const { return ended_.load(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    double end = platform::MonotonicSeconds() + kPeerLifeSeconds;
    size_t next = 0;
    while (!stop_.load() && platform::MonotonicSeconds() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_.fetch_add(1);
      Behaviour b = behaviours_[next++ % behaviours_.size()];
      if (served_.size() >= 64) {  // bounded: later ones are closed at once
        close(c);
        continue;
      }
      served_.emplace_back([this, c, b] { Serve(c, b); });
    }
  }
  // Until the engine closes the connection or the test stops.
  void Serve(int c, Behaviour b) {
    std::mt19937 random(static_cast<unsigned>(c));
    size_t trickled = 0;
    double end = platform::MonotonicSeconds() + kPeerLifeSeconds;
    if (b == Behaviour::kUnknownTypes)
      send(c, announcement_.data(), announcement_.size(), MSG_NOSIGNAL);
    while (!stop_.load() && platform::MonotonicSeconds() < end) {
      pollfd p{c, POLLIN, 0};
      int waitMs = b == Behaviour::kSlowAnnouncement ? 1000 : 1;
      if (poll(&p, 1, waitMs) == 1) {
        char sink[256];
        if (recv(c, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;  // the engine let go
      }
      bool sent = true;
      switch (b) {
        case Behaviour::kSilent:
          break;
        case Behaviour::kUnknownTypes: {
          uint8_t m[8] = {};
          link::PutU32(m, link::HeaderWord(0x30, 8));  // well framed, no phone's type
          sent = send(c, m, sizeof m, MSG_NOSIGNAL) == sizeof m;
          break;
        }
        case Behaviour::kGarbage: {
          uint8_t m[512];
          for (uint8_t& byte : m) byte = static_cast<uint8_t>(random());
          sent = send(c, m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
          break;
        }
        case Behaviour::kSlowAnnouncement:
          if (trickled < announcement_.size()) {
            sent = send(c, &announcement_[trickled++], 1, MSG_NOSIGNAL) == 1;
          }
          break;
      }
      if (!sent) break;
    }
    close(c);
    ended_.fetch_add(1);
  }

  std::vector<Behaviour> behaviours_;
  std::vector<uint8_t> announcement_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> served_;  // accepter thread only, joined at the end
};

// A link port whose connections never complete: its accept queue is full
// (filled by the stranger itself) and it never accepts, so the system drops
// every new connection request.
class HangingLink {
 public:
  explicit HangingLink(const char* ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(ip, link::kPhonePort);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 0) == 0;
    for (int& f : fillers_) {
      f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~HangingLink() {
    for (int f : fillers_) close(f);
    close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  bool ok_ = false;
};

struct HostileCase {
  const char* name;
  std::vector<Behaviour> behaviours;  // the stranger's link port; none: no port
  bool hanging = false;               // a link port that never completes a connection
  int strangerIds = 1;                // phones the stranger announces (kAttacker)
  int madeUpPhones = 0;               // announced from kFlooder, about 220 datagrams a second
  int junkPerSecond = 0;              // random datagrams from kFlooder
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostilePeers : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    if (!InNetwork()) GTEST_SKIP() << "runs inside the private network (ctest does that)";
    for (const char* ip : {kAttacker, kFlooder}) ASSERT_TRUE(AddAddressToA(ip)) << ip;
    ASSERT_TRUE(service.Ready()) << service.Failure();
  }
  DeviceService service;
};

// The real phone starts while the engine is at the stranger a second time
// (its first link has ended and the next one is made), or, for datagrams
// alone, once they flow; it must be linked (asked for its format) well
// within the time-out. The time each case took is printed.
TEST_P(HostilePeers, TheRealPhoneStillLinks) {
  const HostileCase& c = GetParam();
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        std::unique_ptr<StrangerLink> stranger;
        std::unique_ptr<HangingLink> hanging;
        if (!c.behaviours.empty()) {
          stranger = std::make_unique<StrangerLink>(kAttacker, c.behaviours, IdOf(0x70, 0));
          if (!stranger->Ok()) return;
        }
        if (c.hanging) {
          hanging = std::make_unique<HangingLink>(kAttacker);
          if (!hanging->Ok()) return;
        }
        SourceSender fromAttacker(kAttacker), fromFlooder(kFlooder);
        std::vector<std::vector<uint8_t>> strangerIds, madeUp;
        for (int i = 0; i < (stranger || hanging ? c.strangerIds : 0); ++i) {
          strangerIds.push_back(AnnouncementDatagram(IdOf(0x70, static_cast<uint32_t>(i)), 2, "S"));
        }
        for (int i = 0; i < c.madeUpPhones; ++i) {
          madeUp.push_back(AnnouncementDatagram(IdOf(0x71, static_cast<uint32_t>(i)), 2, "M"));
        }
        size_t nextStranger = 0, nextMadeUp = 0;
        std::mt19937 random(7);
        std::vector<std::unique_ptr<Repeater>> senders;
        if (!strangerIds.empty()) {
          senders.push_back(std::make_unique<Repeater>(100000, [&] {
            const auto& d = strangerIds[nextStranger++ % strangerIds.size()];
            fromAttacker.Send(d.data(), d.size());
          }));
        }
        if (!madeUp.empty()) {
          senders.push_back(std::make_unique<Repeater>(4500, [&] {
            const auto& d = madeUp[nextMadeUp++ % madeUp.size()];
            fromFlooder.Send(d.data(), d.size());
          }));
        }
        if (c.junkPerSecond > 0) {
          senders.push_back(std::make_unique<Repeater>(1000000 / c.junkPerSecond, [&] {
            uint8_t d[560];
            size_t n = 1 + random() % sizeof d;
            for (size_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>(random());
            // Some look like announcements of the group's type.
            if (n >= 280 && random() % 2 == 0) link::PutU32(d, link::HeaderWord(1, 280));
            fromFlooder.Send(d, n);
          }));
        }
        Host host;
        if (!host.Start(o, 1, 1)) return;
        // The engine is at the stranger again (a hanging connect: its first
        // attempt ran out its whole time-out, the second is under way).
        if (stranger) {
          WaitUntil([&] { return stranger->Ended() >= 1 && stranger->Accepted() >= 2; }, 20000);
        } else {
          platform::SleepMs(c.hanging ? 8000 : 2500);
        }
        double start = platform::MonotonicSeconds();
        auto phone = MulticastPhone("2a000000000000000000000000000001", "Real", false);
        bool linked = phone->Ready() && phone->WaitForEvent("format_request", 1, 5000);
        double took = platform::MonotonicSeconds() - start;
        fprintf(o, "linked: %s\n", YesNo(linked));
        fprintf(stderr, "%s: the real phone linked %.2f s after it started\n", c.name, took);
      },
      120);
  EXPECT_EQ(out, "linked: yes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeers,
    ::testing::Values(HostileCase{"no_stranger", {}},  // the link time on a quiet network
                      HostileCase{"silent", {Behaviour::kSilent}},
                      HostileCase{"unknown_types", {Behaviour::kUnknownTypes}},
                      HostileCase{"garbage", {Behaviour::kGarbage}},
                      HostileCase{"slow_announcement", {Behaviour::kSlowAnnouncement}},
                      HostileCase{"hanging_connect", {}, true},
                      HostileCase{"junk_datagrams", {}, false, 0, 0, 2000},
                      // One computer with five strangers' ids, its link port cycling
                      // through the behaviours, and another announcing 200 made-up phones.
                      HostileCase{"made_up_phones_and_strangers",
                                  {Behaviour::kSilent, Behaviour::kUnknownTypes,
                                   Behaviour::kGarbage, Behaviour::kSlowAnnouncement},
                                  false,
                                  5,
                                  200}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zelvo::test
