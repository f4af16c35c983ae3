// A service manager's notification socket, as systemd hands one to a unit of
// Type=notify: a datagram socket bound to a path or, for "@name", to a name
// in the abstract namespace. The test reads the reports a program sends it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/UniqueFd.h"

namespace zelvo::test {

class NotifySocket {
 public:
  // Receives wait up to `timeoutSeconds` each.
  NotifySocket(const std::string& name, int timeoutSeconds)
      : fd_(platform::Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = bind(fd_.get().value, reinterpret_cast<sockaddr*>(&address), length) == 0;
    timeval timeout{timeoutSeconds, 0};
    setsockopt(fd_.get().value, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  bool Bound() const { return bound_; }
  // One datagram, empty after the time-out.
  std::string Receive() {
    char buf[256];
    ssize_t n = recv(fd_.get().value, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  platform::UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace zelvo::test
