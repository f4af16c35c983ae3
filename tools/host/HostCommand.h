// One line of zelvo-host's command input, parsed into the export call it
// stands for. Parsing is pure: nothing here touches the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::host::command {

struct Select {  // ESelectPhone
  uint32_t engine;
  std::string key;
};
struct Button {  // ButtonEvent
  uint32_t engine;
  int32_t control;
  int32_t value;
};
struct Focus {  // EFocus
  uint32_t engine;
  float x, y;
};
struct Format {  // ESetVideoFormat
  uint32_t engine;
  int32_t index;
};
struct Active {  // ESetActiveIdx
  uint32_t engine;
};
struct Blank {  // ESetBlank
  uint8_t blank;
};
struct Refresh {};                // ERefresh
struct Allow {                    // ESetPhoneFilter (the daemon: its AllowedPhones)
  std::vector<std::string> keys;  // phone keys; none: any phone again
};
struct Sleep {
  double seconds;
};
struct Quit {};
struct Status {};     // the host's own summary of what the engines reported
struct PreviewSize {  // SetSize
  uint32_t width, height;
};
struct PreviewAlpha {  // SetAlpha
  int32_t useAlpha;
};
struct PreviewSamples {  // SetNumDesiredSamples
  uint32_t samples;
};
struct PreviewAdapter {  // SetAdapter
  int32_t x, y;
};
struct PreviewRender {  // GetBackBufferNoRef, then Render
  std::string path;     // empty: no picture file
};
struct PreviewDestroy {};  // Destroy

}  // namespace zelvo::host::command

namespace zelvo::host {

// std::monostate: a line with nothing to do (empty, or a # comment).
using HostCommand =
    std::variant<std::monostate, command::Select, command::Button, command::Focus, command::Format,
                 command::Active, command::Blank, command::Refresh, command::Allow, command::Sleep,
                 command::Quit, command::Status, command::PreviewSize, command::PreviewAlpha,
                 command::PreviewSamples, command::PreviewAdapter, command::PreviewRender,
                 command::PreviewDestroy>;

// Parses one line (without its line end). False with a one-line `error` for
// an unknown command, a wrong number of arguments or a bad number.
bool ParseHostCommand(std::string_view line, HostCommand* command, std::string* error);

}  // namespace zelvo::host
