// What the simulator prints: one JSON object per line on standard output
// (formats::JsonLines, as zelvo-host and the device service write theirs),
// so a test or a person can follow it while it runs.
#pragma once

#include <string_view>

#include "formats/JsonLines.h"

namespace zelvo::phone {

using formats::Json;
using formats::JsonLines;

// An object with "event" set to `name` and "time" to the seconds since start
// (to the millisecond), the event's own fields to follow. Any thread.
Json PhoneEvent(std::string_view name);

}  // namespace zelvo::phone
