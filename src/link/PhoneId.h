// The 16 opaque bytes that name a phone. All zero means none.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace zelvo::link {

struct PhoneId {
  std::array<uint8_t, 16> bytes{};

  static PhoneId FromBytes(const void* sixteen) {
    PhoneId id;
    std::memcpy(id.bytes.data(), sixteen, 16);
    return id;
  }
  bool IsZero() const {
    for (uint8_t b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }
  // The key shown to the host: the first four bytes as a signed 32-bit
  // little-endian number, in decimal.
  std::string Key() const {
    int32_t v = static_cast<int32_t>(
        static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
        static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    return std::to_string(v);
  }
  friend bool operator==(const PhoneId&, const PhoneId&) = default;
};

}  // namespace zelvo::link
