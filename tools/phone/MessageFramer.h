// Cuts the engine's byte stream into messages. A read is never offered more
// room than the rest of the current message, so no byte of the next message
// is taken early. A header whose length is 4 or less is a 4-byte message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelvo::phone {

class MessageFramer {
 public:
  enum class Status { kNeedMore, kComplete, kTooLong };

  // Where the next read goes; its size is the most that read may take.
  std::span<uint8_t> Space();
  // `count` bytes were written at the start of Space().
  Status Commit(size_t count);
  // The complete message, after Commit returned kComplete.
  std::span<const uint8_t> Message() const { return {buffer_.data(), got_}; }
  // Drops the complete message and starts on the next one.
  void Consume() { got_ = 0; }

  // The header held so far (valid once four bytes arrived).
  uint32_t HeaderLength() const;
  uint8_t HeaderType() const { return buffer_[3]; }

 private:
  size_t Wanted() const;

  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(4);
  size_t got_ = 0;
};

}  // namespace zelvo::phone
