/*
 * Cuts a byte stream into messages by the length in their first four bytes, which counts the
 * header too. The caller alternates NextRead and Received until a message is complete, then calls
 * Deliver. They share got_, which is both the write offset and the length held.
 */
#include "link/MessageFramer.h"

#include <cstdio>

#include "link/WireFormat.h"
#include "trail/ErrorTrail.h"

namespace zelvo::link {

MessageFramer::MessageFramer()
    : buffer_(std::make_unique_for_overwrite<uint8_t[]>(kMaxMessageLength)) {}

uint32_t MessageFramer::Wanted() const {
  return got_ < 4 ? 4 : HeaderLength(buffer_.get());
}

bool MessageFramer::NextRead(uint8_t** at, uint32_t* count) {
  // For a 100-byte message the first read asks for 4 bytes and the next for at most 96.
  uint32_t wanted = Wanted();
  // Checked before the body is read, so that no read runs past the buffer.
  if (wanted > static_cast<uint32_t>(kMaxMessageLength)) return false;
  if (wanted < 4) wanted = 4;  // a header of length 0..4 is a 4-byte message
  *at = buffer_.get() + got_;
  *count = wanted - got_;
  return true;
}

bool MessageFramer::Received(uint32_t n) {
  got_ += n;
  return got_ >= 4 && got_ >= HeaderLength(buffer_.get());
}

void MessageFramer::Deliver(LinkListener* listener, Transport& transport) {
  if (listener != nullptr) {
    if (first_) listener->FirstMessage(transport);
    listener->Message(transport, buffer_.get(), static_cast<int32_t>(got_));
  }
  first_ = false;
  got_ = 0;
}

void MessageFramer::RecordOverLong(const trail::Site& site) const {
  char detail[32];
  std::snprintf(detail, sizeof detail, "%d.%d", static_cast<int>(Wanted()),
                static_cast<int>(HeaderType(buffer_.get())));
  trail::Record(site, detail);
}

void MessageFramer::Reset() {
  got_ = 0;
  first_ = true;
}

}  // namespace zelvo::link
