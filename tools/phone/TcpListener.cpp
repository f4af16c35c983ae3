/*
 * Turns a numeric address and port into a bound, listening, non-blocking socket, then hands out
 * waiting peers one per call. Opening runs strictly in order (resolve, socket, bind, listen, read
 * back the port), and a failure at any step fills the error text and returns null, with the
 * descriptor closed by its owner. Accepting never waits, so it suits a caller that polls the
 * descriptor first.
 */
#include "TcpListener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zelvo::phone {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Ports are stored in network byte order, hence ntohs; a family other than IPv4 or IPv6 gives 0.
uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

}  // namespace

std::unique_ptr<TcpListener> TcpListener::Open(const std::string& address, uint16_t port,
                                               std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric-only flags keep getaddrinfo from making a name lookup that could block; a host name
  // fails here instead.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *error = "address \"" + address + "\": " + gai_strerror(rc);
    return nullptr;
  }
  // Frees the whole result list on every return below; only its first entry is used.
  std::unique_ptr<addrinfo, AddrInfoFree> info(found);

  platform::UniqueFd fd = platform::UniqueFd(
      platform::Fd(socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  if (!fd) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  // A restarted simulator gets its fixed ports back at once.
  setsockopt(fd.get().value, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get().value, info->ai_addr, info->ai_addrlen) != 0) {
    *error = "bind " + address + " port " + service + ": " + std::strerror(errno);
    return nullptr;
  }
  if (listen(fd.get().value, 16) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return nullptr;
  }
  // With port 0 the kernel picks the port during bind, so the real number, say 40123, must be read
  // back.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd.get().value, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd), PortOf(bound)));
}

AcceptedConnection TcpListener::Accept(std::string* error) {
  AcceptedConnection c;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
  // are given again.
  int fd = accept4(fd_.get().value, reinterpret_cast<sockaddr*>(&peer), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // These codes mean no connection to hand out now, not a broken listener; `error` stays
    // untouched, so pass it in empty.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      *error = std::string("accept: ") + std::strerror(errno);
    }
    return c;
  }
  c.fd = platform::UniqueFd(platform::Fd(fd));
  // Media goes out as it is made, as a phone streaming live sends it: without
  // this, a 20 ms sound packet queued behind a picture waits for the
  // engine's delayed acknowledgement, and sound arrives in pairs 40 ms apart.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char host[NI_MAXHOST] = "";
  // If this fails the host stays empty, but the connection is still returned.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) == 0) {
    c.host = host;
  }
  c.port = PortOf(peer);
  return c;
}

}  // namespace zelvo::phone
