// The messages the engine sends the phone of its own accord: commands on the
// host's behalf, and the error trail's report.
#pragma once

#include <cstdint>
#include <optional>

#include "link/WireFormat.h"

namespace zelvo::link {

class Transport;

// The Control message for a host button: controls 2..11 only. Controls 7
// and 8 carry floats in ten-thousandths (7 with a negative value sends -1).
std::optional<Message<12>> ButtonControl(int32_t control, int32_t value);

// Sends the error trail's stored failure as an ErrorReport and deletes it;
// sends nothing when none is stored. The transport's receive thread, when the
// phone says hello.
void ReportErrorTrail(Transport& transport);

}  // namespace zelvo::link
