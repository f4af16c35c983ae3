#include "platform/AddressChangeNotifier.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/UniqueFd.h"

namespace zelvo::platform {

namespace {

// An rtnetlink socket in the IPv4 and IPv6 address groups. Every operation
// may be called from any thread; `lock` guards the socket, and the sticky
// flag is an atomic so IsSignalled stays cheap.
class NetlinkAddressNotifier final : public AddressChangeNotifier {
 public:
  int Register() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_) return 0;  // already listening: the request stays in place
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    UniqueFd owned{Fd(fd)};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno;
    socket_ = std::move(owned);
    return 0;
  }

  bool IsSignalled() override {
    // Relaxed: the flag carries no data, only "something changed".
    if (signalled_.load(std::memory_order_relaxed)) return true;
    std::lock_guard<std::mutex> guard(lock_);
    if (!socket_) return false;
    pollfd waiting{socket_.get().value, POLLIN, 0};
    // An overrun (POLLERR, ENOBUFS) also means changes were missed: signalled.
    if (poll(&waiting, 1, 0) > 0 && waiting.revents != 0) {
      signalled_.store(true, std::memory_order_relaxed);
    }
    return signalled_.load(std::memory_order_relaxed);
  }

  void Reset() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_) {
      char buffer[8192];
      while (true) {
        ssize_t n = recv(socket_.get().value, buffer, sizeof buffer, MSG_DONTWAIT);
        // ENOBUFS reports an overrun once and clears it; go on draining.
        if (n >= 0 || errno == EINTR || errno == ENOBUFS) continue;
        break;  // EAGAIN: nothing more waiting
      }
    }
    signalled_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex lock_;
  UniqueFd socket_;                     // guarded by lock_; null until Register
  std::atomic<bool> signalled_{false};  // sticky until Reset
};

}  // namespace

std::unique_ptr<AddressChangeNotifier> CreateAddressChangeNotifier() {
  return std::make_unique<NetlinkAddressNotifier>();
}

}  // namespace zelvo::platform
