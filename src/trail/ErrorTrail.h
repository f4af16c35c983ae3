// The error trail: the engine's own record of the first failure met since the
// trail was last reported. It lives in the settings store as value "erd" of
// key Software\Zelvo\webcam and goes to the next phone that says hello. It
// depends on the settings store alone, so every layer above may record.
#pragma once

#include <cstdint>

#include "trail/TrailSites.h"

namespace zelvo::platform {
class SettingsStore;
}

namespace zelvo::trail {

inline constexpr const char* kTrailKey = "Software\\Zelvo\\webcam";
inline constexpr const char* kTrailValue = "erd";
// The text field of the report: at most 255 characters and a terminator.
inline constexpr int kReportTextLength = 256;

// Stores "we:<code>:<number>" unless a failure is stored already. Any thread;
// never fails visibly.
void Record(const char* siteCode, int32_t number);
// The same for a named site (TrailSites.h); with `detail`, the code is
// "<code>.<detail>" (an error number, a length and a type).
void Record(const Site& site, const char* detail = nullptr);

// Takes the stored failure for a report and deletes it: true with `text` set
// (all zeroes when the stored value is not a text), false when there is
// nothing to report (no value, or a text too long for the field). Any thread;
// the link calls it when the phone says hello.
bool TakeForReport(char (&text)[kReportTextLength]);

// Points the trail at another store (tests); null restores the default.
void UseSettingsStore(platform::SettingsStore* store);

}  // namespace zelvo::trail
