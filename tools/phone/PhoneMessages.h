// Builders of the messages the phone sends (the engine's own are in
// link/WireFormat.h; Control has the same layout both ways and is built there).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PhoneOptions.h"

namespace zelvo::phone {

using Bytes = std::vector<uint8_t>;

// 280 bytes: id at 4, kind at 20, a zero uint16 at 22, the name NUL-padded to
// 256 bytes at 24. The name must be at most 255 bytes.
Bytes BuildAnnouncement(const std::array<uint8_t, 16>& id, uint16_t kind, std::string_view name);

// The id as 32 lowercase hex digits, as --id takes it.
std::string IdHex(const std::array<uint8_t, 16>& id);

// A zero word at 4, the count at 8, then {width, height, fps} per mode.
Bytes BuildHello(const std::vector<VideoMode>& modes);

Bytes BuildBasicHello();
Bytes BuildGoodbye();

// The stamp at 4, the payload after it.
Bytes BuildVideoPacket(float stamp, std::span<const uint8_t> payload);

// An AudioPacket: the stamp at 4, one Opus packet after it.
Bytes BuildAudioPacket(float stamp, std::span<const uint8_t> opus);

// UiRelayA..D (type 0x13..0x16): four 32-bit fields given as their bits.
Bytes BuildUiRelay(uint8_t type, const std::array<uint32_t, 4>& fieldBits);

}  // namespace zelvo::phone
