/*
 * Lays out each message in a byte vector sized in advance: WithHeader makes the zeroed buffer with
 * its header word, and the builder then writes its fields at fixed offsets. Nothing is kept
 * between calls and nothing is sent here; the caller owns the returned bytes.
 */
#include "PhoneMessages.h"

#include <algorithm>

#include "link/WireFormat.h"

namespace zelvo::phone {

namespace {
// The length counts the four header bytes too, so a message with no body passes 4. Builders rely
// on the zero filling for reserved bytes and padding.
Bytes WithHeader(uint8_t type, size_t length) {
  Bytes m(length, 0);
  link::PutU32(m.data(), link::HeaderWord(type, static_cast<uint32_t>(length)));
  return m;
}
}  // namespace

Bytes BuildAnnouncement(const std::array<uint8_t, 16>& id, uint16_t kind, std::string_view name) {
  Bytes m = WithHeader(link::kPhoneAnnouncement, link::kAnnouncementLength);
  std::copy(id.begin(), id.end(), m.begin() + 4);
  // Low byte first whatever the host's order: kind 0x1234 goes out as 34 12.
  m[20] = static_cast<uint8_t>(kind);
  m[21] = static_cast<uint8_t>(kind >> 8);
  // Bytes 22-23 stay zero; the name keeps at least one NUL at its end.
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 255), m.begin() + 24);
  return m;
}

std::string IdHex(const std::array<uint8_t, 16>& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes BuildHello(const std::vector<VideoMode>& modes) {
  // Twelve fixed bytes plus twelve per mode, so three modes make 48 bytes and an empty list makes
  // 12.
  Bytes m = WithHeader(link::kHello, 12 + 12 * modes.size());
  link::PutU32(m.data() + 4, 0);
  link::PutU32(m.data() + 8, static_cast<uint32_t>(modes.size()));
  uint8_t* at = m.data() + 12;
  for (const VideoMode& mode : modes) {
    link::PutU32(at, mode.width);
    link::PutU32(at + 4, mode.height);
    link::PutF32(at + 8, mode.fps);
    at += 12;
  }
  return m;
}

Bytes BuildBasicHello() {
  return WithHeader(link::kBasicHello, 4);
}

Bytes BuildGoodbye() {
  return WithHeader(link::kGoodbye, 4);
}

Bytes BuildVideoPacket(float stamp, std::span<const uint8_t> payload) {
  Bytes m = WithHeader(link::kVideoPacket, 8 + payload.size());
  link::PutF32(m.data() + 4, stamp);
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  return m;
}

Bytes BuildAudioPacket(float stamp, std::span<const uint8_t> opus) {
  Bytes m = WithHeader(link::kAudioPacket, 8 + opus.size());
  link::PutF32(m.data() + 4, stamp);
  std::copy(opus.begin(), opus.end(), m.begin() + 8);
  return m;
}

Bytes BuildUiRelay(uint8_t type, const std::array<uint32_t, 4>& fieldBits) {
  // Taking the fields as bits lets one builder carry integers and floats alike.
  Bytes m = WithHeader(type, 20);
  for (size_t i = 0; i < 4; ++i) link::PutU32(m.data() + 4 + 4 * i, fieldBits[i]);
  return m;
}

}  // namespace zelvo::phone
