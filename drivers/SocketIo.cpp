/*
 * Opens Unix stream sockets by path, for listening or connecting, and passes whole-buffer reads
 * and writes on to the platform's stream functions. Both openers build their address with the same
 * helper and hand the caller a descriptor it owns, or null on failure; only listening also gives
 * an error text.
 */
#include "SocketIo.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/StreamIo.h"

namespace zelvo::devices {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  // Keeps at least one byte of the zeroed sun_path free, so the copied path ends in a zero: with
  // Linux's 108 bytes, 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

bool ReadAll(int fd, void* buffer, size_t length) {
  return platform::ReceiveAll(fd, buffer, length);
}

bool WriteAll2(int fd, const void* first, size_t firstLength, const void* second,
               size_t secondLength) {
  return platform::SendAll(fd, first, firstLength, second, secondLength);
}

bool WriteAll(int fd, const void* bytes, size_t length) {
  return WriteAll2(fd, bytes, length, nullptr, 0);
}

UniqueFd ListenUnix(const std::string& path, std::string* error) {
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
  // bind fails with EADDRINUSE if the path exists, even when it is only the socket file an earlier
  // run left. The result is ignored because a missing file is fine here.
  unlink(path.c_str());
  if (bind(fd.get().value, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get().value, 16) != 0) {
    *error = path + ": " + strerror(errno);
    return nullptr;
  }
  return fd;
}

UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return nullptr;
  UniqueFd fd(Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!fd) return nullptr;
  int r = connect(fd.get().value, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (r != 0 && errno == EINTR) {
    // An interrupted connect completes on its own; a repeat then says so.
    r = connect(fd.get().value, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (r != 0 && errno == EISCONN) r = 0;
  }
  if (r != 0) return nullptr;
  return fd;
}

}  // namespace zelvo::devices
