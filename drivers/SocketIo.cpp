#include "SocketIo.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvo::devices {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

void FdCloser::operator()(Fd fd) const {
  close(fd.value);
}

bool ReadAll(int fd, void* buffer, size_t length) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t got = recv(fd, at, length, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll2(int fd, const void* first, size_t firstLength, const void* second,
               size_t secondLength) {
  iovec pieces[2] = {{const_cast<void*>(first), firstLength},
                     {const_cast<void*>(second), secondLength}};
  iovec* next = pieces;
  int count = secondLength == 0 ? 1 : 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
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
