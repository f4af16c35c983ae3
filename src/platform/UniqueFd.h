// A file descriptor owned by unique_ptr: Fd is the "pointer", -1 its null,
// and the deleter closes it. Used by one thread at a time, like the
// descriptor it holds.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>

namespace zelvo::platform {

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
  void operator()(Fd fd) const { close(fd.value); }
};
using UniqueFd = std::unique_ptr<Fd, FdCloser>;

}  // namespace zelvo::platform
