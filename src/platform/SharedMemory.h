// A block of memory two processes share: made by one side as an anonymous
// file sealed against shrinking, handed to the other over a Unix socket
// (CaptureDevices, the device service's call server), and mapped there.
// Used by one thread at a time; the mapped bytes follow whatever the sides
// agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace zelvo::platform {

class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  virtual uint8_t* Data() const = 0;
  virtual size_t Size() const = 0;
  // The descriptor handed to the other side (still owned here).
  virtual int Descriptor() const = 0;
  // Gives the memory of [offset, offset + bytes) back to the system, for
  // both sides: it reads as zeros afterwards and costs nothing until written
  // again. Only whole pages inside the range go. Nothing where the system
  // cannot; the bytes are then left as they are. Only for a range no side
  // reads or writes meanwhile.
  virtual void Discard(size_t /*offset*/, size_t /*bytes*/) {}
};

// A new zero-filled block of `bytes`, mapped for reading and writing, its
// size sealed: no process can shrink it (a peer that maps it can never meet
// a missing page), nor grow it or change the seals. Null when the system has
// no such memory or it cannot be had.
std::unique_ptr<SharedMemory> CreateSharedMemory(size_t bytes);

// Maps a block a peer handed over, read-only, for `bytes` from its start.
// Null with `error` set when `fd` is not sealed against shrinking (the peer
// could take pages away under a reader) or is smaller than `bytes`.
std::unique_ptr<SharedMemory> MapSharedMemory(UniqueFd fd, size_t bytes, std::string* error);

}  // namespace zelvo::platform
