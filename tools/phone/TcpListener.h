// A listening TCP socket on one numeric address (IPv4, or IPv6 with an
// optional %scope), handing out non-blocking connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace zelvo::phone {

struct AcceptedConnection {
  platform::UniqueFd fd;  // none when no connection was waiting
  std::string host;       // the peer's numeric address
  uint16_t port = 0;      // the peer's port
};

class TcpListener {
 public:
  // Port 0 takes any free port. Null with `error` set on failure.
  static std::unique_ptr<TcpListener> Open(const std::string& address, uint16_t port,
                                           std::string* error);

  int Fd() const { return fd_.get().value; }
  // The bound port (the chosen one when 0 was asked for).
  uint16_t Port() const { return port_; }
  // The next waiting connection, non-blocking; `fd` is empty when there is
  // none (or accept failed, `error` then says why).
  AcceptedConnection Accept(std::string* error);

 private:
  TcpListener(platform::UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}
  platform::UniqueFd fd_;
  uint16_t port_;
};

}  // namespace zelvo::phone
