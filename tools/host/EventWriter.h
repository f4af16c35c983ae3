// Prints what the host hears and does, one line per event, as readable text
// or as one JSON object per line (formats::JsonLines, as zelvo-phone and the
// device service write theirs). Callbacks arrive on engine threads at the
// same time, so every line is written whole under a lock and flushed at
// once: scripts read the output through a pipe as it happens.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "formats/JsonLines.h"
#include "zelvo/engine.h"

namespace zelvo::host {

// A string from the engine as text lines show it between double quotes:
// quotes, backslashes and control characters escaped (\n, \r, \t, \xXX),
// valid UTF-8 kept, and a byte that is not part of valid UTF-8 as \xXX.
void AppendQuoted(std::string* out, std::string_view text);

// "idle", "streaming", "open failed" or "unknown".
const char* StatusName(int32_t code);
// `phone POSITION key=KEY name="NAME" connected=0|1`, as text lines show a
// phone list item (the key bare when that cannot be misread).
std::string PhoneText(int32_t position, const char* key, const char* name, int32_t connected);

class EventWriter {
 public:
  // `out` gets the event lines, `err` the error and warning lines. Times in
  // JSON lines ("t") are seconds since `start`.
  EventWriter(bool json, FILE* out, FILE* err, std::chrono::steady_clock::time_point start);

  // Callbacks: any thread.
  void Status(int32_t engine, int32_t code);
  void State(int32_t engine, int32_t control, int32_t value);
  void VideoSize(int32_t engine, int32_t width, int32_t height);
  void Phone(int32_t engine, int32_t position, const char* key, const char* name,
             int32_t connected);
  void RelayA(int32_t engine, int32_t a, int32_t b, int32_t c, int32_t d);
  void RelayB(int32_t engine, float a, float b, float c, int32_t d);
  void RelayC(int32_t engine, float a, float b, float c, float d);
  void RelayD(int32_t engine, int32_t a, int32_t b, int32_t c, int32_t d);

  // Results of the host's own calls: main thread.
  void Open(int32_t call, int32_t result);
  // A preview export and its HRESULT.
  void PreviewResult(std::string_view call, ZelvoHResult result);
  // GetBackBufferNoRef and Render: `surface` may be null (device lost),
  // `render` is empty when Render was not called for want of a surface, and
  // `saved` names the picture file written, if any.
  void PreviewFrame(ZelvoHResult backBuffer, const PreviewSurface* surface,
                    std::optional<ZelvoHResult> render, std::string_view saved);
  // The --preview picture was written to `path` after `frames` frames.
  void PreviewSaved(std::string_view path, const PreviewSurface& surface, uint64_t frames);
  void Stopped();
  // The headless host: it serves the bus under `busName`, an engine was
  // uninitialised, a call came over the bus.
  void Listening(std::string_view busName);
  void Uninitialised(int32_t engine);
  void Command(std::string_view line);
  // The `status` command's text on the interactive host: its lines as they
  // are, or one {"event":"report","line":...} object per line.
  void Report(std::string_view text);

  // "error: ..." and "warning: ..." lines on `err`, in both formats.
  void Error(std::string_view message);
  void Warning(std::string_view message);

 private:
  using RelayValues = std::array<std::variant<int32_t, float>, 4>;
  void Relay(int32_t engine, const char* kind, const RelayValues& values);
  // Writes a JSON line, its time ("t", seconds to the millisecond) last.
  void Emit(formats::Json line);

  const bool json_;
  // Each line is one fwrite, which holds the stream's own lock: lines never
  // interleave, also where both are one stream (the headless host's stderr).
  formats::JsonLines out_;
  formats::JsonLines err_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace zelvo::host
