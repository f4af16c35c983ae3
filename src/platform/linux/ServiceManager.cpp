/*
 * Sends the given state text as one datagram to the Unix socket named by NOTIFY_SOCKET. An unset
 * or empty variable counts as success, while an unusable path, a failed socket or a short send
 * gives false.
 */
#include "platform/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/UniqueFd.h"

namespace zelvo::platform {

bool NotifyServiceManager(std::string_view state) {
  const char* where = getenv("NOTIFY_SOCKET");
  if (where == nullptr || where[0] == '\0') return true;
  std::string path = where;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  // "@name" is a socket in the abstract namespace: its address starts with a zero byte.
  if (path[0] == '@') address.sun_path[0] = '\0';
  // The length ends with the last byte of the name, because in the abstract namespace trailing
  // zeros would be part of it.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  UniqueFd fd(Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  if (!fd) return false;
  ssize_t sent = sendto(fd.get().value, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace zelvo::platform
