// Layouts of the messages on the phone link. Every message starts with a
// little-endian 32-bit header word: total length (header included) in bits
// 0-23, type in bits 24-31. All fields are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace zelvo::link {

inline constexpr int32_t kMaxMessageLength = 4000000;
inline constexpr uint16_t kPhonePort = 4699;         // the phone's link
inline constexpr uint16_t kAnnouncementPort = 4697;  // the phone's announcement
inline constexpr int kAnnouncementLength = 280;
inline constexpr uint32_t kHostIdentityFirst = 12;
inline constexpr uint32_t kHostIdentitySecond = 7;

enum MessageType : uint8_t {
  kPhoneAnnouncement = 0x01,
  kGoodbye = 0x02,
  kBasicHello = 0x03,
  kBasicHelloReply = 0x04,
  kUnnamed05 = 0x05,
  kAudioPacket = 0x07,
  kVideoPacket = 0x08,
  kFrameAck = 0x09,
  kHello = 0x0A,
  kFormatRequest = 0x0B,
  kErrorReport = 0x0C,
  kUnnamed0D = 0x0D,
  kUnnamed0E = 0x0E,
  kControl = 0x10,
  kHelloReply = 0x11,
  kFocus = 0x12,
  kUiRelayA = 0x13,
  kUiRelayB = 0x14,
  kUiRelayC = 0x15,
  kUiRelayD = 0x16,
};

// The types a phone sends on its link. Anything else (the engine's own
// types echoed back, unknown numbers) is no sign that a phone is there.
constexpr bool IsPhoneMessageType(uint8_t type) {
  switch (type) {
    case kPhoneAnnouncement:
    case kGoodbye:
    case kBasicHello:
    case kUnnamed05:
    case kAudioPacket:
    case kVideoPacket:
    case kFrameAck:
    case kHello:
    case kUnnamed0D:
    case kUnnamed0E:
    case kControl:
    case kUiRelayA:
    case kUiRelayB:
    case kUiRelayC:
    case kUiRelayD:
      return true;
    default:
      return false;
  }
}
constexpr bool IsHelloType(uint8_t type) {
  return type == kHello || type == kBasicHello;
}

constexpr uint32_t HeaderWord(uint8_t type, uint32_t length) {
  return static_cast<uint32_t>(type) << 24 | (length & 0xFFFFFFu);
}

inline void PutU32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutF32(uint8_t* at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PutU32(at, bits);
}
inline uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
inline int32_t GetI32(const uint8_t* at) {
  return static_cast<int32_t>(GetU32(at));
}
inline float GetF32(const uint8_t* at) {
  uint32_t bits = GetU32(at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
inline uint16_t GetU16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// Length and type of a header (the first four bytes of a message).
inline uint32_t HeaderLength(const uint8_t* message) {
  return GetU32(message) & 0xFFFFFFu;
}
inline uint8_t HeaderType(const uint8_t* message) {
  return message[3];
}

template <size_t N>
using Message = std::array<uint8_t, N>;

// Control: a control number and a 32-bit value whose type depends on the control.
inline Message<12> BuildControl(uint32_t control, uint32_t valueBits) {
  Message<12> m{};
  PutU32(m.data(), HeaderWord(kControl, 12));
  PutU32(m.data() + 4, control);
  PutU32(m.data() + 8, valueBits);
  return m;
}
inline Message<12> BuildControlInt(uint32_t control, int32_t value) {
  return BuildControl(control, static_cast<uint32_t>(value));
}
inline Message<12> BuildControlFloat(uint32_t control, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return BuildControl(control, bits);
}

inline Message<12> BuildFocus(float x, float y) {
  Message<12> m{};
  PutU32(m.data(), HeaderWord(kFocus, 12));
  PutF32(m.data() + 4, x);
  PutF32(m.data() + 8, y);
  return m;
}

inline Message<24> BuildFormatRequest(uint32_t width, uint32_t height, float fps) {
  Message<24> m{};
  PutU32(m.data(), HeaderWord(kFormatRequest, 24));
  PutU32(m.data() + 4, 1);
  PutU32(m.data() + 8, 1);
  PutU32(m.data() + 12, width);
  PutU32(m.data() + 16, height);
  PutF32(m.data() + 20, fps);
  return m;
}

// The stamp is echoed bit for bit.
inline Message<8> BuildFrameAck(float stamp) {
  Message<8> m{};
  PutU32(m.data(), HeaderWord(kFrameAck, 8));
  PutF32(m.data() + 4, stamp);
  return m;
}

inline Message<12> BuildHelloReply() {
  Message<12> m{};
  PutU32(m.data(), HeaderWord(kHelloReply, 12));
  PutU32(m.data() + 4, kHostIdentityFirst);
  PutU32(m.data() + 8, kHostIdentitySecond);
  return m;
}

// ErrorReport: the host identity, then the trail's text in a zero-padded
// 256-byte field.
inline constexpr int kErrorReportLength = 268;
inline Message<kErrorReportLength> BuildErrorReport(const char (&text)[256]) {
  Message<kErrorReportLength> m{};
  PutU32(m.data(), HeaderWord(kErrorReport, kErrorReportLength));
  PutU32(m.data() + 4, kHostIdentityFirst);
  PutU32(m.data() + 8, kHostIdentitySecond);
  std::memcpy(m.data() + 12, text, 256);
  return m;
}

inline Message<4> BuildBasicHelloReply() {
  Message<4> m{};
  PutU32(m.data(), HeaderWord(kBasicHelloReply, 4));
  return m;
}

}  // namespace zelvo::link
