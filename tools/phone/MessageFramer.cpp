/*
 * Gathers one message at a time in a reused buffer, with got_ marking how much of it is filled.
 */
#include "MessageFramer.h"

#include <algorithm>

#include "link/WireFormat.h"

namespace zelvo::phone {

uint32_t MessageFramer::HeaderLength() const {
  return link::HeaderLength(buffer_.data());
}

size_t MessageFramer::Wanted() const {
  // Until four bytes are in, buffer_ may still hold the previous message's header, so its length
  // must not be read.
  if (got_ < 4) return 4;
  return std::max<size_t>(4, HeaderLength());
}

std::span<uint8_t> MessageFramer::Space() {
  size_t wanted = Wanted();
  // Past the limit Commit has already said kTooLong; offer nothing.
  if (wanted > static_cast<size_t>(link::kMaxMessageLength)) return {};
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  return {buffer_.data() + got_, wanted - got_};
}

MessageFramer::Status MessageFramer::Commit(size_t count) {
  got_ += count;
  if (got_ < 4) return Status::kNeedMore;
  size_t wanted = Wanted();
  if (wanted > static_cast<size_t>(link::kMaxMessageLength)) return Status::kTooLong;
  return got_ >= wanted ? Status::kComplete : Status::kNeedMore;
}

}  // namespace zelvo::phone
