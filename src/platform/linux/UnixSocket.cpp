#include "platform/UnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvo::platform {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

UniqueFd ListenUnix(const std::string& path, std::string* error, unsigned mode) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = "socket path too long: " + path;
    return nullptr;
  }
  UniqueFd fd(Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!fd) {
    *error = std::string("socket: ") + strerror(errno);
    return nullptr;
  }
  unlink(path.c_str());
  // The socket file is made with the umask's mode: keep it closed to others
  // from the start, then set the mode asked for.
  mode_t old = umask(0177);
  int bound = bind(fd.get().value, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindError = errno;
  umask(old);
  if (bound != 0 || chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 ||
      listen(fd.get().value, 16) != 0) {
    *error = path + ": " + strerror(bound != 0 ? bindError : errno);
    return nullptr;
  }
  return fd;
}

UniqueFd ConnectUnix(const std::string& path, int* error, bool nonBlocking) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    if (error != nullptr) *error = ENAMETOOLONG;
    return nullptr;
  }
  UniqueFd fd(
      Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0)));
  if (!fd) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  int r = connect(fd.get().value, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // An interrupted connect of a Unix socket completes on its own; a repeat
  // then reports it as already connected.
  while (r != 0 && errno == EINTR) {
    r = connect(fd.get().value, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (r != 0 && errno == EISCONN) r = 0;
  }
  if (r != 0) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  return fd;
}

}  // namespace zelvo::platform
