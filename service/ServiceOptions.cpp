/*
 * Turns the words of the serve command into one settings object, starting from its defaults. A
 * table of accepted names goes to ReadOptions, which calls back for each option it finds; the
 * callback checks the value and stores it. Each name in the table needs a branch in that callback,
 * since a name without one would be accepted with no effect. The first bad value, unknown name or
 * stray operand ends the parse, and the partly filled settings are dropped.
 */
#include "ServiceOptions.h"

#include <charconv>
#include <cstdlib>

#include "OptionReader.h"

namespace zelvo::devices {
namespace {

// Takes plain decimal digits up to 4294967295: a sign, a space, an empty text or trailing letters
// fail. For "12x" from_chars stops at the x, so at != end, yet *value is already 12; use it only
// on true.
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
    // With "pipewire,v4l2loopback" the first comma is at 8, giving a name of 8 characters and a
    // next start of 9; the second search finds none and substr takes the rest. An empty name, as
    // after a trailing comma, is refused, and so is "none" inside a list.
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

bool TestSwitchesEnabled() {
  const char* value = getenv(kTestSwitchesVariable);
  return value != nullptr && std::string(value) == "1";
}

std::optional<ServiceOptions> ParseServiceOptions(const std::vector<std::string>& words,
                                                  std::string* error) {
  ServiceOptions options;
  std::vector<OptionRule> rules = {
      {"events", true},        {"without", true},           {"format", true},
      {"output", true},        {"v4l2-format", true},       {"v4l2-root", true},
      {"no-format", false},    {"no-shared-frames", false}, {"no-modes", false},
      {"no-take-back", false}, {"node-linger", true},
  };
  // What the tests make the service do wrong on purpose: not in the program
  // people run, only when the tests' environment switch is set.
  if (TestSwitchesEnabled()) {
    // Without the switch these names are not in the table, so ReadOptions reports them as unknown
    // and their branches below are not reached.
    rules.insert(rules.end(), {{"generation", true},
                               {"refuse-query", true},
                               {"mic-status", true},
                               {"reply-bytes", true},
                               {"unopenable-first", false}});
  }
  auto take = [&](const std::string& name, const std::string& value, std::string* why) {
    bool ok = true;
    if (name == "no-format") {
      options.camera.reportFormat = false;
    } else if (name == "no-shared-frames") {
      // As an older service: frames come in the calls.
      options.camera.shareFrames = false;
    } else if (name == "no-modes") {
      // As an older service: the engine's modes are refused.
      options.camera.takeModes = false;
    } else if (name == "no-take-back") {
      // As an older service: no shared slot is given back.
      options.camera.takeBack = false;
    } else if (name == "unopenable-first") {
      options.unopenableFirst = true;
    } else if (name == "events") {
      options.eventsPath = value;
      ok = !value.empty();
    } else if (name == "generation") {
      ok = ParseU32(value, &options.camera.generation);
    } else if (name == "mic-status") {
      ok = ParseU32(value, &options.microphone.status);
    } else if (name == "reply-bytes") {
      ok = ParseU32(value, &options.camera.replyBytes) && options.camera.replyBytes <= 28;
    } else if (name == "refuse-query") {
      ok = value == "camera" || value == "microphone";
      // The check must come first: the choice below would take any word other than "camera" for
      // the microphone. Giving the option twice can set both.
      if (ok)
        (value == "camera" ? options.camera.refuseQuery : options.microphone.refuseQuery) = true;
    } else if (name == "without") {
      ok = value == "cameras" || value == "microphones";
      if (ok) (value == "cameras" ? options.cameras : options.microphones) = false;
    } else if (name == "output") {
      ok = ParseOutputs(value, &options.outputs);
      // Even "none" turns the automatic choice off; that tells it from no --output at all, where
      // the list is empty too.
      options.outputAuto = false;
    } else if (name == "v4l2-format") {
      std::optional<LoopbackFormat> format = LoopbackFormat::Parse(value);
      ok = format.has_value();
      if (ok) options.v4l2Format = *format;
    } else if (name == "v4l2-root") {
      options.v4l2Root = value;
      ok = !value.empty();
    } else if (name == "node-linger") {
      // Milliseconds, up to a day.
      uint32_t ms = 0;
      // 0 and 86,400,000 both pass; the default stays unless the value does.
      ok = ParseU32(value, &ms) && ms <= 86400000u;
      if (ok) options.nodeLinger = std::chrono::milliseconds(ms);
    } else if (name == "format") {
      std::optional<VideoFormat> format = VideoFormat::Parse(value);
      ok = format.has_value();
      if (ok) options.camera.format = *format;
    }
    if (!ok) *why = "bad value for --" + name + ": " + value;
    return ok;
  };
  std::vector<std::string> operands;
  if (!ReadOptions(words, rules, take, &operands, error)) {
    // "unknown option" is 14 characters, so substr(14) keeps the space and the name. The test
    // depends on ReadOptions' exact wording.
    if (error->starts_with("unknown option")) *error = "serve has no option" + error->substr(14);
    return std::nullopt;
  }
  if (!operands.empty()) {
    *error = "serve takes no operand: " + operands.front();
    return std::nullopt;
  }
  return options;
}

}  // namespace zelvo::devices
