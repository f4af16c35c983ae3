// Frames one connection's byte stream into the phone link's messages: the
// receive loops of the TCP and usbmuxd transports both read through it, and
// differ only in how they wait for bytes and in the error trail number of an
// over-long header. One framer serves one receive loop (its thread only).
#pragma once

#include <cstdint>
#include <memory>

#include "link/Transport.h"
#include "trail/TrailSites.h"

namespace zelvo::link {

class MessageFramer {
 public:
  // Allocates the receive buffer of kMaxMessageLength bytes (may throw
  // std::bad_alloc) and starts a connection. The buffer is not zero-filled:
  // only the pages that messages reach are ever touched, so a link's buffer
  // costs what its largest message needs, not 4 MB each time.
  MessageFramer();

  // Where the next read goes and at most how many bytes it may take: the
  // rest of the header, then the rest of the message, never more, so no byte
  // of the next message is held back. False when the header held announces
  // more than kMaxMessageLength bytes: the stream cannot go on.
  bool NextRead(uint8_t** at, uint32_t* count);
  // `n` bytes (at most the count NextRead gave) were read. True when the
  // bytes held now form one complete message: at least the 4 header bytes and
  // at least the header's length (a length of 4 or less is a 4-byte message).
  bool Received(uint32_t n);
  // Hands the complete message to `listener` (when there is one), preceded by
  // FirstMessage for the connection's first, and starts the next message.
  void Deliver(LinkListener* listener, Transport& transport);

  // The complete message (valid until the next Received or Deliver).
  const uint8_t* Message() const { return buffer_.get(); }
  int32_t Length() const { return static_cast<int32_t>(got_); }

  // After NextRead gave false: records the over-long header in the error
  // trail at `site`, with "<length>.<type>" as its detail.
  void RecordOverLong(const trail::Site& site) const;

  // A new connection: nothing held, its first message still to come.
  void Reset();

 private:
  uint32_t Wanted() const;

  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t got_ = 0;   // bytes of the current message held
  bool first_ = true;  // no message of this connection delivered yet
};

}  // namespace zelvo::link
