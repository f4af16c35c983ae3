// Winsock under Wine through the platform layer: TCP over IPv4 and IPv6
// loopback with a non-blocking connect, a refused connect told at once,
// whole transfers with deadlines, and UDP datagrams longer than the buffer.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/SocketLibrary.h"
#include "platform/StreamIo.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

namespace zelvo::platform {
namespace {

// Drives the platform's TCP, UDP and whole-transfer calls against plain Winsock sockets on the
// loopback, so that each side checks the other. The fixture starts the socket library before a
// test and, after it, closes the sockets handed to Keep before stopping the library. Ports come
// from the system, through a bind to port 0 read back with getsockname. A test that closes a kept
// socket itself must also take it out of sockets_. The address parsing test at the end needs no
// library start and stands outside the fixture.
class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartSocketLibrary(), 0); }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    StopSocketLibrary();
  }
  SOCKET Keep(SOCKET s) {
    sockets_.push_back(s);
    return s;
  }

  // A listening loopback socket of `family`; its address in `address`.
  SOCKET Listen(int family, SocketAddressStorage* address, int* length) {
    // The address starts with port 0, so bind picks a free port and getsockname writes it back for
    // the caller to connect to. The checks are EXPECT because ASSERT can't be used in a function
    // that returns a value.
    SOCKET s = Keep(socket(family, SOCK_STREAM, IPPROTO_TCP));
    *address = Loopback(family);
    *length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto* a = reinterpret_cast<sockaddr*>(address);
    EXPECT_EQ(bind(s, a, *length), 0);
    EXPECT_EQ(listen(s, 4), 0);
    EXPECT_EQ(getsockname(s, a, length), 0);
    return s;
  }

  static SocketAddressStorage Loopback(int family) {
    SocketAddressStorage a{};
    if (family == AF_INET) {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
    }
    return a;
  }

  std::vector<SOCKET> sockets_;
};

TEST_F(SocketsTest, ConnectsSendsAndReceivesOverBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    SocketAddressStorage address;
    int length = 0;
    SOCKET listener = Listen(family, &address, &length);
    auto s = TcpSocket::Create(family);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->SetNoDelay());
    ASSERT_TRUE(s->SetNonBlocking());
    auto r =
        s->Connect(reinterpret_cast<const SocketAddress*>(&address), static_cast<size_t>(length));
    ASSERT_NE(r, TcpSocket::ConnectResult::kFailed) << s->LastError();
    // A non-blocking connect may finish at once or be in progress; both are accepted, and only the
    // second needs the wait.
    if (r == TcpSocket::ConnectResult::kInProgress) {
      EXPECT_EQ(s->LastError(), WSAEWOULDBLOCK);
      ASSERT_EQ(s->WaitWritable(10000), 1);
    }
    // Being writable does not prove success, since a refused connect ends the wait with 1 too; the
    // pending error tells them apart.
    EXPECT_EQ(s->PendingError(), 0);
    SOCKET peer = Keep(accept(listener, nullptr, nullptr));
    ASSERT_NE(peer, INVALID_SOCKET);

    size_t sent = 0;
    ASSERT_EQ(s->Send("hello", 5, &sent), TcpSocket::SendResult::kSent);
    EXPECT_EQ(sent, 5u);
    char got[5];
    // TCP may deliver the 5 bytes in pieces; MSG_WAITALL keeps this blocking receive going until
    // all are there.
    ASSERT_EQ(recv(peer, got, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "hello");

    // Nothing there yet: a non-blocking receive says so instead of waiting.
    char byte;
    EXPECT_EQ(s->Receive(&byte, 1), -1);
    EXPECT_EQ(s->LastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(s->WaitReadable(50), 0);

    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    ASSERT_EQ(s->WaitReadable(10000), 1);
    char two[8];
    EXPECT_EQ(s->Receive(two, sizeof two), 2);
    // Ends only the peer's sending side. With "ab" already read, the socket turns readable for the
    // end of the stream, and Receive gives 0 rather than the -1 of an empty socket.
    shutdown(peer, SD_SEND);
    ASSERT_EQ(s->WaitReadable(10000), 1);
    EXPECT_EQ(s->Receive(two, sizeof two), 0);  // the peer closed
  }
}

TEST_F(SocketsTest, ARefusedConnectIsToldWithoutWaitingOutTheTime) {
  // A port nobody listens on: bound once, then closed.
  SocketAddressStorage address;
  int length = 0;
  SOCKET gone = Listen(AF_INET, &address, &length);
  closesocket(gone);
  // The list held only this listener; left in, its handle would be closed again in TearDown, when
  // it might already belong to another socket.
  sockets_.clear();

  auto s = TcpSocket::Create(AF_INET);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetNonBlocking());
  auto r =
      s->Connect(reinterpret_cast<const SocketAddress*>(&address), static_cast<size_t>(length));
  if (r == TcpSocket::ConnectResult::kInProgress) {
    // Winsock reports the failure in the exception set: the wait must end
    // with it (1), not run out (0).
    ASSERT_EQ(s->WaitWritable(30000), 1);
    EXPECT_EQ(s->PendingError(), WSAECONNREFUSED);
  } else {
    EXPECT_EQ(r, TcpSocket::ConnectResult::kFailed);
    EXPECT_EQ(s->LastError(), WSAECONNREFUSED);
  }
}

TEST_F(SocketsTest, WholeTransfersAndTheirDeadlines) {
  SocketAddressStorage address;
  int length = 0;
  SOCKET listener = Listen(AF_INET, &address, &length);
  SOCKET client = Keep(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // This blocking connect completes from the listen backlog, before accept is called, so one
  // thread can do both.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
  SOCKET peer = Keep(accept(listener, nullptr, nullptr));
  int fd = static_cast<int>(client);

  // Two pieces arrive as one stream, larger than one socket buffer.
  std::string head = "header:";
  std::string body(300000, 'b');
  // The letters repeat every 26 bytes (index 27 is 'b' again), so lost or reordered pieces show up
  // in the comparison unless they shift it by a multiple of 26.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // The reader needs its own thread: 300007 bytes may not fit in the socket buffers, and SendAll
  // would then wait for room that nobody makes. received is looked at only after the join, so it
  // needs no lock.
  std::thread reader([&] {
    std::vector<char> all(head.size() + body.size());
    if (ReceiveAll(static_cast<int>(peer), all.data(), all.size())) {
      received.assign(all.begin(), all.end());
    }
  });
  EXPECT_TRUE(
      SendAll(fd, head.data(), head.size(), body.data(), body.size(), MonotonicSeconds() + 60));
  reader.join();
  EXPECT_EQ(received, head + body);

  // A silent peer: the deadline ends the wait with a failure.
  char buffer[4];
  // Deadlines are points on the MonotonicSeconds clock, not durations, hence the addition.
  EXPECT_FALSE(ReceiveAll(fd, buffer, sizeof buffer, MonotonicSeconds() + 0.2));
  // Bytes that come in time are taken whole, across several sends.
  ASSERT_EQ(send(peer, "ab", 2, 0), 2);
  ASSERT_EQ(send(peer, "cd", 2, 0), 2);
  ASSERT_TRUE(ReceiveAll(fd, buffer, sizeof buffer, MonotonicSeconds() + 30));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // A peer that closed ends a read short.
  closesocket(peer);
  // Already closed above, so TearDown must not close it again.
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), peer));
  EXPECT_FALSE(ReceiveAll(fd, buffer, sizeof buffer));
}

TEST_F(SocketsTest, DatagramsLongerThanTheBufferAreToldAsSuch) {
  // A free loopback port: bound once and let go (the test's network is its own).
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in free{};
  free.sin_family = AF_INET;
  free.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int freeLength = sizeof free;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&free), sizeof free), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&free), &freeLength), 0);
  // Closed so that the UdpSocket below can bind the same port. free keeps the address and serves
  // as the destination of the sends.
  closesocket(probe);

  auto s = UdpSocket::Create(kFamilyIPv4);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SetReceiveTimeout(5000));
  // Address reuse has to be set before Bind to have an effect on it.
  ASSERT_TRUE(s->SetReuseAddress(true));
  ASSERT_FALSE(s->SetMulticastAll(true));  // Winsock has no such mode
  SocketAddress4 local = Loopback4(ntohs(free.sin_port));
  ASSERT_TRUE(s->Bind(reinterpret_cast<const SocketAddress*>(&local), sizeof local));

  // The null entry checks that WaitForAny passes over an absent socket and still watches the
  // other.
  UdpSocket* sockets[] = {nullptr, s.get()};
  char buffer[16];
  SocketAddressStorage source{};
  size_t sourceLength = sizeof source;
  auto* from = reinterpret_cast<SocketAddress*>(&source);
  // With false as the last argument an empty socket gives -1 at once; the call with true at the
  // end waits up to the receive time-out.
  EXPECT_EQ(s->ReceiveFrom(buffer, sizeof buffer, from, &sourceLength, false), -1);
  EXPECT_FALSE(UdpSocket::WaitForAny(sockets, 2, 50));

  SOCKET sender = Keep(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  std::string datagram(40, 'x');
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>('A' + i % 26);
  ASSERT_EQ(sendto(sender, datagram.data(), static_cast<int>(datagram.size()), 0,
                   reinterpret_cast<sockaddr*>(&free), sizeof free),
            static_cast<int>(datagram.size()));
  ASSERT_TRUE(UdpSocket::WaitForAny(sockets, 2, 10000));
  // 40 bytes meet a buffer of 16: the result is 40 while the buffer holds just "ABCDEFGHIJKLMNOP".
  // The other 24 bytes are lost, as the next receive returns "hi" and not the rest.
  long n = s->ReceiveFrom(buffer, sizeof buffer, from, &sourceLength, false);
  EXPECT_EQ(n, static_cast<long>(datagram.size()));  // its own length, not the buffer's
  EXPECT_EQ(std::string(buffer, sizeof buffer), datagram.substr(0, sizeof buffer));
  EXPECT_EQ(sourceLength, sizeof(SocketAddress4));
  EXPECT_EQ(source.ss_family, kFamilyIPv4);

  // One that fits, waited for with the receive time-out.
  ASSERT_EQ(sendto(sender, "hi", 2, 0, reinterpret_cast<sockaddr*>(&free), sizeof free), 2);
  // The length is capacity on the way in and address size on the way out; the previous receive
  // shrank it to that of an IPv4 address.
  sourceLength = sizeof source;
  EXPECT_EQ(s->ReceiveFrom(buffer, sizeof buffer, from, &sourceLength, true), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
}

TEST(AddressTextTest, ParsesTheAnnouncementGroupsAndRefusesOtherText) {
  Ip4Address a4{};
  ASSERT_TRUE(ParseAddress4("239.255.188.58", &a4));
  const uint8_t* b4 = reinterpret_cast<const uint8_t*>(&a4);
  EXPECT_EQ(std::vector<int>(b4, b4 + 4), (std::vector<int>{239, 255, 188, 58}));
  Ip6Address a6{};
  ASSERT_TRUE(ParseAddress6("FF02:0:0:0:0:0:2:d644", &a6));
  // The bytes lie in network order, so the last two groups, 2 and d644, fill bytes 12 to 15 as 00
  // 02 D6 44.
  const uint8_t* b6 = AddressBytes(a6);
  EXPECT_EQ(b6[0], 0xFF);
  EXPECT_EQ(b6[1], 0x02);
  EXPECT_EQ(b6[13], 0x02);
  EXPECT_EQ(b6[14], 0xD6);
  EXPECT_EQ(b6[15], 0x44);
  // Both parsers must refuse each text: too few parts, a part above 255, a host name, and a second
  // "::", which would leave the number of zero groups open.
  for (const char* bad : {"", "239.255.188", "239.255.188.256", "phone.local", "::1::2"}) {
    EXPECT_FALSE(ParseAddress4(bad, &a4)) << bad;
    EXPECT_FALSE(ParseAddress6(bad, &a6)) << bad;
  }
  EXPECT_EQ(ToNetworkOrder(4699), htons(4699));
  EXPECT_EQ(ToHostOrder(htons(4698)), 4698);
  SocketAddress4 loop = Loopback4(4699);
  // Compared as bytes in memory, so the check holds only if the address is stored in network
  // order.
  EXPECT_EQ(std::memcmp(&loop.sin_addr, "\x7f\x00\x00\x01", 4), 0);
}

}  // namespace
}  // namespace zelvo::platform
