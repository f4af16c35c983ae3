// The commands typed on the simulator's standard input, one per line:
//   control N VALUE [COUNT]     inbound Control (two int32); COUNT of them,
//                               with values VALUE, VALUE+1, ... (default 1)
//   relay a|b|c|d V1 V2 V3 V4   UiRelayA..D (A, D: four int32; B: three
//                               floats and an int32; C: four floats)
//   goodbye | close | quit
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PhoneEvent.h"

namespace zelvo::phone {

struct PhoneCommand {
  enum class Kind { kControl, kRelay, kGoodbye, kClose, kQuit };
  Kind kind = Kind::kQuit;
  int32_t number = 0;                   // kControl
  int32_t value = 0;                    // kControl: the first value
  uint32_t count = 1;                   // kControl: messages, values counting up
  uint8_t relayType = 0;                // kRelay: 0x13..0x16
  std::array<uint32_t, 4> relayBits{};  // kRelay: the four fields as sent
  Json relayValues = Json::array();     // kRelay: the four fields as typed, for the log
};

// Null for a blank line (with `error` empty) or a bad one (`error` says why).
std::optional<PhoneCommand> ParsePhoneCommand(std::string_view line, std::string* error);

}  // namespace zelvo::phone
