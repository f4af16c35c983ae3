// Owning handle of a file descriptor: a unique_ptr whose "pointer" is the
// descriptor, closed by the deleter.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>

namespace zelvo::phone {

struct FdCloser {
  // The descriptor dressed as a nullable pointer; -1 is "none".
  struct pointer {
    int fd = -1;
    pointer() = default;
    pointer(std::nullptr_t) {}
    explicit pointer(int f) : fd(f) {}
    explicit operator bool() const { return fd >= 0; }
    friend bool operator==(pointer a, pointer b) { return a.fd == b.fd; }
  };
  void operator()(pointer p) const {
    if (p.fd >= 0) ::close(p.fd);
  }
};

using UniqueFd = std::unique_ptr<int, FdCloser>;

inline UniqueFd AdoptFd(int fd) {
  return UniqueFd(FdCloser::pointer(fd));
}
inline int FdOf(const UniqueFd& f) {
  return f.get().fd;
}

}  // namespace zelvo::phone
