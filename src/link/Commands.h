// The commands the engine sends the phone on the host's behalf.
#pragma once

#include <cstdint>
#include <optional>

#include "link/WireFormat.h"

namespace zelvo::link {

// The Control message for a host button: controls 2..11 only. Controls 7
// and 8 carry floats in ten-thousandths (7 with a negative value sends -1).
std::optional<Message<12>> ButtonControl(int32_t control, int32_t value);

}  // namespace zelvo::link
