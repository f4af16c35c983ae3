// One UDP listener for the phones' multicast announcements (port 4698):
// IPv4 on group 239.255.188.58 joined on one adapter address, IPv6 on group
// ff02::2:d644 joined on one interface. The listeners only receive; nothing
// is ever sent to the groups. Each listener is made, used and destroyed by
// the discovery thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/SocketAddress.h"
#include "platform/UdpSocket.h"

namespace zelvo::discovery {

inline constexpr uint16_t kAnnouncementGroupPort = 4698;
inline constexpr const char* kAnnouncementGroup4 = "239.255.188.58";
inline constexpr const char* kAnnouncementGroup6 = "FF02:0:0:0:0:0:2:d644";
// Receive and send time-out of every listener.
inline constexpr int kListenerTimeoutMs = 500;

class MulticastListener {
 public:
  // Leaves the group and closes the socket, when open.
  virtual ~MulticastListener() = default;
  MulticastListener(const MulticastListener&) = delete;
  MulticastListener& operator=(const MulticastListener&) = delete;

  // Makes, binds and joins the socket. True on success; on failure the
  // listener holds no socket.
  virtual bool Open() = 0;

  bool IsIpv4() const { return isIpv4_; }
  // Null until Open succeeds.
  platform::UdpSocket* Socket() const { return socket_.get(); }

 protected:
  explicit MulticastListener(bool isIpv4) : isIpv4_(isIpv4) {}
  // The socket with the three options set; null when none can be made.
  static std::unique_ptr<platform::UdpSocket> MakeSocket(int family);

  const bool isIpv4_;
  std::unique_ptr<platform::UdpSocket> socket_;
};

class MulticastListenerV4 final : public MulticastListener {
 public:
  explicit MulticastListenerV4(const platform::SocketAddress4& adapterAddress);
  ~MulticastListenerV4() override;
  // Records ("mc", 119) when the bind fails.
  bool Open() override;
  const platform::SocketAddress4& AdapterAddress() const { return adapterAddress_; }

 private:
  const platform::SocketAddress4 adapterAddress_;
  platform::Ip4Address group_{};
};

class MulticastListenerV6 final : public MulticastListener {
 public:
  explicit MulticastListenerV6(uint32_t interfaceIndex);
  ~MulticastListenerV6() override;
  // Records ("mc", 181) when the bind fails.
  bool Open() override;
  uint32_t InterfaceIndex() const { return interfaceIndex_; }

 private:
  const uint32_t interfaceIndex_;
  platform::Ip6Address group_{};
};

}  // namespace zelvo::discovery
