// The error trail: the first failure met since the trail was last reported,
// kept in the settings store as value "erd" of key Software\Zelvo\webcam,
// and sent to the next phone that says hello.
#pragma once

#include <cstdint>

namespace zelvo::platform {
class SettingsStore;
}
namespace zelvo::link {
class Transport;
}

namespace zelvo::settings {

inline constexpr const char* kTrailKey = "Software\\Zelvo\\webcam";
inline constexpr const char* kTrailValue = "erd";
inline constexpr int kErrorReportLength = 268;

// Stores "we:<code>:<number>" unless a failure is stored already. Any thread;
// never fails visibly.
void Record(const char* siteCode, int32_t number);

// Sends the stored failure to the phone as an ErrorReport and deletes it. On
// the transport's receive thread, when the phone says hello.
void Report(link::Transport& transport);

// Points the trail at another store (tests); null restores the default.
void UseSettingsStore(platform::SettingsStore* store);

}  // namespace zelvo::settings
