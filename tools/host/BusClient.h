// zelvo-host --send: a client of the webcam service on the session bus.
// Takes the interactive host's command lines (select, format, button, focus,
// active, blank, refresh, status) and `watch`, turns each into calls of
// org.zelvo.Webcam1, and prints the outcome: "ok", the status text, or one
// "error: ..." line on stderr (exit code 1). Main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraModel.h"

namespace zelvo::host {

// `format ENGINE WxH` names a format by its size: the index of the row of
// `formats` with that size, or empty (with `error` naming the sizes there
// are) when none has it or the text is not a size. Pure; for tests.
std::optional<int32_t> FormatBySize(std::string_view size, const std::vector<FormatRow>& formats,
                                    std::string* error);

// Runs one command line against the service. `stop` ends `watch` (set by
// the signal handler). Returns the exit code: 0, or 1 after an error line.
int SendToService(const std::string& line, FILE* out, FILE* err, const std::atomic<bool>& stop);

}  // namespace zelvo::host
