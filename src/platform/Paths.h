// Process-wide folders. Both are created (mode 0700) on first use by each call,
// and re-read from the environment every time so tests can point them elsewhere.
#pragma once

#include <string>

namespace zelvo::platform {

// $XDG_RUNTIME_DIR/zelvo-webcam, or /tmp/zelvo-webcam-<uid> when unset. No trailing slash.
// Anyone may create names in /tmp, so the fallback is used only when it is a
// real folder (not a symbolic link) owned by this user with no access for
// group or others; otherwise it is refused: the result is empty and
// `refusal`, when given, says why.
std::string RuntimeDirectory(std::string* refusal = nullptr);

// $XDG_CONFIG_HOME/zelvo-webcam, or ~/.config/zelvo-webcam when unset. No trailing slash.
std::string SettingsDirectory();

// Creates `path` and its missing parents with `mode`; true when it exists afterwards.
bool MakeDirectories(const std::string& path, unsigned mode);

}  // namespace zelvo::platform
