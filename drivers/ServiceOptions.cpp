/*
 * Turns the words of a serve command line into one ServiceOptions, starting from the defaults and
 * changing them word by word. Switches without a value are handled first; the other options take
 * the next word, which is checked by the number, list or format parser that fits. The first bad
 * word ends the parse with an error text and no options, so a caller gets a complete set or
 * nothing.
 */
#include "ServiceOptions.h"

#include <charconv>

namespace zelvo::devices {
namespace {

// The whole text must be decimal digits that fit 32 bits: "12x" fails because parsing stops before
// the end, "-1" and "" because no number starts there, and 4294967296 because it is out of range.
// After "12x" the value already holds 12, so use it only on true.
bool ParseU32(const std::string& text, uint32_t* value) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && at == end;
}

// "none", or a comma-separated list of output names, each at most once.
bool ParseOutputs(const std::string& text, std::vector<OutputKind>* outputs) {
  outputs->clear();
  if (text == "none") return true;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the count is npos, which takes the rest of the text. For
    // "pipewire,v4l2loopback" the first comma is at 8, so the second name starts at 9; a trailing
    // comma leaves an empty name, which is refused.
    std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    OutputKind kind;
    if (name == "pipewire") {
      kind = OutputKind::kPipeWire;
    } else if (name == "v4l2loopback") {
      kind = OutputKind::kV4l2Loopback;
    } else {
      return false;
    }
    for (OutputKind earlier : *outputs) {
      if (earlier == kind) return false;
    }
    outputs->push_back(kind);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

std::optional<ServiceOptions> ParseServiceOptions(const std::vector<std::string>& words,
                                                  std::string* error) {
  ServiceOptions options;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& option = words[i];
    if (option == "--no-format") {
      options.camera.reportFormat = false;
      continue;
    }
    if (option == "--no-shared-frames") {
      // As an older service: frames come in the calls.
      options.camera.shareFrames = false;
      continue;
    }
    if (option == "--no-modes") {
      // As an older service: the engine's modes are refused.
      options.camera.takeModes = false;
      continue;
    }
    if (option == "--unopenable-first") {
      options.unopenableFirst = true;
      continue;
    }
    // A name listed here also needs a branch below, as ok starts true and an unmatched option
    // would drop its value without an error.
    bool takesValue = option == "--events" || option == "--generation" ||
                      option == "--refuse-query" || option == "--mic-status" ||
                      option == "--without" || option == "--format" || option == "--reply-bytes" ||
                      option == "--output" || option == "--v4l2-format" ||
                      option == "--v4l2-root" || option == "--node-linger";
    if (!takesValue) {
      *error = "unknown serve option: " + option;
      return std::nullopt;
    }
    if (i + 1 >= words.size()) {
      *error = option + " needs a value";
      return std::nullopt;
    }
    const std::string& value = words[++i];
    bool ok = true;
    if (option == "--events") {
      options.eventsPath = value;
      ok = !value.empty();
    } else if (option == "--generation") {
      ok = ParseU32(value, &options.camera.generation);
    } else if (option == "--mic-status") {
      ok = ParseU32(value, &options.microphone.status);
    } else if (option == "--reply-bytes") {
      ok = ParseU32(value, &options.camera.replyBytes) && options.camera.replyBytes <= 28;
    } else if (option == "--refuse-query") {
      ok = value == "camera" || value == "microphone";
      if (ok)
        (value == "camera" ? options.camera.refuseQuery : options.microphone.refuseQuery) = true;
    } else if (option == "--without") {
      ok = value == "cameras" || value == "microphones";
      if (ok) (value == "cameras" ? options.cameras : options.microphones) = false;
    } else if (option == "--output") {
      ok = ParseOutputs(value, &options.outputs);
      // Cleared for "none" too, so that an empty list means no outputs and not the automatic
      // choice.
      options.outputAuto = false;
    } else if (option == "--v4l2-format") {
      std::optional<LoopbackFormat> format = LoopbackFormat::Parse(value);
      ok = format.has_value();
      if (ok) options.v4l2Format = *format;
    } else if (option == "--v4l2-root") {
      options.v4l2Root = value;
      ok = !value.empty();
    } else if (option == "--node-linger") {
      // Milliseconds, up to a day.
      uint32_t ms = 0;
      // The limit is 24 * 60 * 60 * 1000 = 86400000.
      ok = ParseU32(value, &ms) && ms <= 86400000u;
      if (ok) options.nodeLinger = std::chrono::milliseconds(ms);
    } else if (option == "--format") {
      std::optional<VideoFormat> format = VideoFormat::Parse(value);
      ok = format.has_value();
      if (ok) options.camera.format = *format;
    }
    if (!ok) {
      *error = "bad value for " + option + ": " + value;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace zelvo::devices
