// A file descriptor owned by unique_ptr: Fd is the "pointer", -1 its null,
// and the deleter closes it. Used by one thread at a time, like the
// descriptor it holds. On Windows the descriptor is a socket.
#pragma once

#include <cstddef>
#include <memory>

namespace zelvo::platform {

#if defined(_WIN32)
// Closes the socket; in the Windows half.
void CloseFd(int fd);
#else
// Declared here rather than through <unistd.h>, so that engine code sees no
// system header; programs that use only this header (the phone simulator)
// need no platform library.
extern "C" int close(int fd);
inline void CloseFd(int fd) {
  close(fd);
}
#endif

struct Fd {
  int value = -1;
  Fd() = default;
  Fd(std::nullptr_t) {}  // NOLINT: unique_ptr resets through nullptr
  explicit Fd(int v) : value(v) {}
  explicit operator bool() const { return value >= 0; }
  friend bool operator==(Fd, Fd) = default;
};
struct FdCloser {
  using pointer = Fd;
  void operator()(Fd fd) const { CloseFd(fd.value); }
};
using UniqueFd = std::unique_ptr<Fd, FdCloser>;

}  // namespace zelvo::platform
