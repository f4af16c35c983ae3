/*
 * Exercises the TCP transport over real loopback sockets, with the test thread playing the remote
 * end. A test connects the transport to a listening peer, accepts the connection, then writes raw
 * bytes to it or reads what it sends. The transport reports from its own thread into the recorder,
 * so a test waits for an event there before it compares events and messages.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/TcpTransport.h"
#include "link/WireFormat.h"
#include "peers/PeerSupport.h"
#include "support/TestEnvironment.h"
#include "unit/TransportRecorder.h"

namespace zelvo::link {
namespace {

using Recorder = test::TransportRecorder;

// A listening socket on 127.0.0.1 that plays the phone.
class Peer {
 public:
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back for
  // Address(). The socket already listens when the constructor returns, so a client can connect
  // before Accept() is called.
  Peer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    socklen_t len = sizeof address_;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address_), &len);
  }
  ~Peer() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  const platform::SocketAddress* Address() const {
    return reinterpret_cast<const platform::SocketAddress*>(&address_);
  }
  void Accept() { conn_ = accept(listen_, nullptr, nullptr); }
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(conn_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // One read may return only part of what was asked for, so this loops until n bytes have come. On
  // end of stream or an error it returns the shorter prefix, so callers check the size.
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(conn_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void CloseConnection() {
    close(conn_);
    // Keeps the destructor from closing the same descriptor twice.
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  sockaddr_in address_{};
};

class TcpTransportTest : public ::testing::Test {
 protected:
  test::TestEnvironment env;
  // As a fixture member it outlives the transports local to each test, whose threads report to it.
  Recorder recorder;
};

TEST_F(TcpTransportTest, FramesSplitHeadersAndShortLengths) {
  Peer peer;
  TcpTransport t(&recorder);
  ASSERT_TRUE(t.Connect(peer.Address()));
  peer.Accept();
  // A Control message whose header comes in two reads of two bytes.
  peer.Write({0x0C, 0x00});
  // The pause makes it likely that the transport reads the first half of the header on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer.Write({0x00, 0x10});
  peer.Write({0x04, 0, 0, 0, 0x11, 0, 0, 0});
  // Headers announcing 0..4 bytes are 4-byte messages; the next bytes start anew.
  peer.Write({0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x05, 0x04, 0x00, 0x00, 0x0D});
  ASSERT_TRUE(recorder.WaitFor("message"));
  peer.CloseConnection();
  // The wait above returns at the first message. Closing the connection lets the bytes already
  // sent arrive before the end of stream, so once "ended" is seen the list of messages is
  // complete.
  ASSERT_TRUE(recorder.WaitFor("ended"));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"first", "message", "message", "message",
                                                         "message", "ended"}));
  auto m = recorder.Messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], (std::vector<uint8_t>{0x0C, 0, 0, 0x10, 4, 0, 0, 0, 0x11, 0, 0, 0}));
  EXPECT_EQ(m[1], (std::vector<uint8_t>{0, 0, 0, 0x02}));
  EXPECT_EQ(m[2], (std::vector<uint8_t>{3, 0, 0, 0x05}));
  EXPECT_EQ(m[3], (std::vector<uint8_t>{4, 0, 0, 0x0D}));
}

TEST_F(TcpTransportTest, LongestMessageIsAcceptedOneMoreIsAProtocolError) {
  Peer peer;
  TcpTransport t(&recorder);
  ASSERT_TRUE(t.Connect(peer.Address()));
  peer.Accept();
  std::vector<uint8_t> big(kMaxMessageLength, 0x5A);
  // The header overwrites the first four filler bytes, so the announced length counts the header
  // too.
  PutU32(big.data(), HeaderWord(kVideoPacket, kMaxMessageLength));
  peer.Write(big);
  ASSERT_TRUE(recorder.WaitFor("message"));
  EXPECT_EQ(recorder.Messages()[0].size(), static_cast<size_t>(kMaxMessageLength));
  // 4,000,001 bytes of type 8: 01 09 3D 08
  peer.Write({0x01, 0x09, 0x3D, 0x08});
  // Only the header is sent: the length alone must cause the failure, without a body to wait for.
  ASSERT_TRUE(recorder.WaitFor("failed"));
  // The explicit size of 24 keeps the embedded zero bytes: 4 leading bytes, 19 characters of text
  // and the final zero.
  EXPECT_EQ(test::ReadFileBytes(env.TrailFile()),
            std::string("\x01\x00\x00\x00we:so.4000001.8:196\x00", 24));
}

TEST_F(TcpTransportTest, SilentPeerEndsAfterTheReceiveTimeout) {
  Peer peer;
  TcpTransport t(&recorder);
  t.receiveTimeout = 0.3;
  ASSERT_TRUE(t.Connect(peer.Address()));
  peer.Accept();
  ASSERT_TRUE(recorder.WaitFor("ended"));
  // Silence counts as an end, not a failure, and without a message there is no "first".
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"ended"});
  // Once the thread has ended, sends fail, and an empty send never reaches the socket.
  ASSERT_TRUE(test::WaitUntil([&] { return !t.Running(); }));
  uint8_t m[4] = {4, 0, 0, 2};
  EXPECT_FALSE(t.Send(m, 4));
}

TEST_F(TcpTransportTest, RefusedConnectionFails) {
  platform::SocketAddress4 a{};
  {
    Peer closed;  // take a free port, then let it go
    // The address is copied out because the peer is destroyed with this block; after that nothing
    // listens on its port.
    std::memcpy(&a, closed.Address(), sizeof a);
  }
  TcpTransport t(&recorder);
  PhoneId id;
  id.bytes[0] = 9;
  // Connect returns true even though the port refuses; the refusal arrives later as "failed".
  ASSERT_TRUE(t.Connect(reinterpret_cast<platform::SocketAddress*>(&a), &id));
  EXPECT_EQ(t.Id(), id);
  ASSERT_TRUE(recorder.WaitFor("failed"));
  EXPECT_FALSE(t.Connect(reinterpret_cast<platform::SocketAddress*>(&a)));  // never reconnected
}

TEST_F(TcpTransportTest, StoppingMidConnectReportsNothing) {
  // A listener whose accept queue is full drops new connection requests, so
  // the transport's connect stays in its 4-second wait.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that a filler whose request is dropped does not hang the test in connect.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Held by pointer so that the test can destroy it while the connect is still pending.
  auto t = std::make_unique<TcpTransport>(&recorder);
  ASSERT_TRUE(t->Connect(reinterpret_cast<platform::SocketAddress*>(&a)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(recorder.Events().empty());
  t.reset();  // returns once the connect wait is over, without a report
  EXPECT_TRUE(recorder.Events().empty());
  // The fillers stay open until here so that the accept queue remains full throughout the wait.
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(TcpTransportTest, ConcurrentSendsArriveWhole) {
  Peer peer;
  TcpTransport t(&recorder);
  ASSERT_TRUE(t.Connect(peer.Address()));
  peer.Accept();
  // Wait until connected: a message from the peer proves it.
  peer.Write({4, 0, 0, 0x0D});
  ASSERT_TRUE(recorder.WaitFor("message"));
  EXPECT_TRUE(t.Send(nullptr, 0));
  constexpr int kEach = 2000;
  auto sender = [&](uint8_t tag) {
    for (int i = 0; i < kEach; ++i) {
      auto m = BuildControlInt(tag, i);
      ASSERT_TRUE(t.Send(m.data(), 12));
    }
  };
  std::thread a(sender, 4), b(sender, 6);
  // Reading 48,000 bytes before the joins keeps the socket draining, so neither sender can stay
  // blocked on a full buffer.
  std::vector<uint8_t> got = peer.Read(12 * 2 * kEach);
  a.join();
  b.join();
  ASSERT_EQ(got.size(), 12u * 2 * kEach);
  int next[2] = {0, 0};
  for (size_t off = 0; off < got.size(); off += 12) {
    // 0x1000000C is type 0x10 with length 12. Had two sends mixed their bytes, a header would be
    // missing at some multiple of 12.
    ASSERT_EQ(GetU32(got.data() + off), 0x1000000Cu);
    uint32_t control = GetU32(got.data() + off + 4);
    ASSERT_TRUE(control == 4 || control == 6);
    int& n = next[control == 4 ? 0 : 1];
    ASSERT_EQ(GetI32(got.data() + off + 8), n);  // each sender's messages in order, whole
    ++n;
  }
}

}  // namespace
}  // namespace zelvo::link
