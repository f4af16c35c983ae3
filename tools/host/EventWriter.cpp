/*
 * Turns engine reports and the host's own actions into output lines: JSON objects when json_ is
 * set, readable text otherwise. JSON lines pass through Emit, which stamps the time and hands them
 * to out_. Text lines are built as strings and go to out_.WriteText, with phone names, paths and
 * command lines run through AppendQuoted so that a line break or quote inside them cannot split or
 * blur the line. The relay callbacks share one formatter, and errors and warnings go to err_
 * instead. The mode and start time are fixed at construction, so threads calling at once share
 * nothing that changes except the two line writers.
 */
#include "EventWriter.h"

#include <charconv>
#include <cinttypes>

namespace zelvo::host {
namespace {

using formats::Json;

// Length of the valid UTF-8 sequence at the start of `p` (2..4 bytes), or 0
// when it is not one: a stray continuation byte, a cut-off sequence, an
// overlong form, a surrogate or a code point above U+10FFFF.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
  unsigned char lead = p[0];
  size_t length = 0;
  uint32_t codePoint = 0;
  // The lead byte fixes the length and gives the top bits of the code point. C0 and C1 are left
  // out because they could only begin overlong forms, and F5 and up because they would pass
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to p[length - 1] and would otherwise run past the
  // end of the text.
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0u) != 0x80u) return 0;
    // Six payload bits per continuation byte: C3 A9 starts as 0x03, and (0x03 << 6) | 0x29 gives
    // U+00E9.
    codePoint = (codePoint << 6) | (p[i] & 0x3Fu);
  }
  // The lead byte alone does not rule these out: E0 80 AF decodes to 0x2F, which fits in one byte,
  // and ED A0 80 decodes to the surrogate 0xD800.
  if (length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
    return 0;
  }
  if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) return 0;
  return length;
}

void AppendHexByte(std::string* out, unsigned char byte) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\x%02x", byte);
  *out += buf;
}

// A key is shown bare in text lines when that cannot be misread.
bool IsPlainWord(std::string_view text) {
  // An empty key must be quoted, or "key=" would run straight into the next field.
  if (text.empty()) return false;
  for (char ch : text) {
    // Also refuses bytes from 0x80 up: they are negative where char is signed and so fall under
    // the first test, and exceed '~' where it is unsigned.
    if (ch <= ' ' || ch > '~' || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// A float in a text line: its shortest form (0.1f as 0.1).
std::string FloatText(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminating null, so the string is built from the range it filled.
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string HResultText(ZelvoHResult result) {
  char buf[16];
  // The cast shows a negative result as its 32-bit pattern, so -1 prints as 0xffffffff. Ten
  // characters and the null fit in the buffer.
  snprintf(buf, sizeof buf, "0x%08" PRIx32, static_cast<uint32_t>(result));
  return buf;
}

// A string from the engine, or null for none.
Json Text(const char* value) {
  return value != nullptr ? Json(value) : Json(nullptr);
}

std::string EnginePrefix(int32_t engine) {
  return "engine " + std::to_string(engine) + ": ";
}

}  // namespace

// Adds only the escaped content; the caller writes the quotes on both sides.
void AppendQuoted(std::string* out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // The step is taken in the body, because a valid UTF-8 sequence advances by its whole length and
  // anything else by one byte.
  for (size_t i = 0; i < text.size();) {
    unsigned char ch = bytes[i];
    if (ch >= 0x80) {
      if (size_t n = Utf8SequenceLength(bytes + i, text.size() - i); n != 0) {
        out->append(text.substr(i, n));
        i += n;
      } else {
        // Only this one byte is given up, and decoding resumes at the next: C3 followed by 'A'
        // becomes \xc3A, with the A kept.
        AppendHexByte(out, ch);
        ++i;
      }
      continue;
    }
    switch (ch) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          AppendHexByte(out, ch);
        } else {
          *out += static_cast<char>(ch);
        }
    }
    ++i;
  }
}

const char* StatusName(int32_t code) {
  switch (code) {
    case ZELVO_STATUS_IDLE:
      return "idle";
    case ZELVO_STATUS_STREAMING:
      return "streaming";
    case ZELVO_STATUS_OPEN_FAILED:
      return "open failed";
    default:
      return "unknown";
  }
}

// A null key or name is shown as an empty string. Position 0, key ab12, name Desk and connected 1
// give: phone 0 key=ab12 name="Desk" connected=1. A key such as "a b" keeps its quotes, since its
// space would otherwise look like the end of the field.
std::string PhoneText(int32_t position, const char* key, const char* name, int32_t connected) {
  std::string line = "phone " + std::to_string(position) + " key=";
  std::string_view keyText = key != nullptr ? key : "";
  if (IsPlainWord(keyText)) {
    line += keyText;
  } else {
    line += '"';
    AppendQuoted(&line, keyText);
    line += '"';
  }
  line += " name=\"";
  AppendQuoted(&line, name != nullptr ? name : "");
  line += "\" connected=" + std::to_string(connected);
  return line;
}

EventWriter::EventWriter(bool json, FILE* out, FILE* err,
                         std::chrono::steady_clock::time_point start)
    : json_(json), out_(out), err_(err), start_(start) {}

// The time is read before the line is written, so when two threads report together, a line may
// follow one with a slightly later "t".
void EventWriter::Emit(Json line) {
  line["t"] = formats::ToMilliseconds(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  out_.Write(line);
}

void EventWriter::Status(int32_t engine, int32_t code) {
  if (json_) {
    Emit({{"event", "status"}, {"engine", engine}, {"code", code}});
  } else {
    out_.WriteText(EnginePrefix(engine) + "status " + std::to_string(code) + " (" +
                   StatusName(code) + ")");
  }
}

void EventWriter::State(int32_t engine, int32_t control, int32_t value) {
  if (json_) {
    Emit({{"event", "control"}, {"engine", engine}, {"control", control}, {"value", value}});
  } else {
    out_.WriteText(EnginePrefix(engine) + "control " + std::to_string(control) + " = " +
                   std::to_string(value));
  }
}

void EventWriter::VideoSize(int32_t engine, int32_t width, int32_t height) {
  if (json_) {
    Emit({{"event", "video_size"}, {"engine", engine}, {"width", width}, {"height", height}});
  } else {
    out_.WriteText(EnginePrefix(engine) + "video size " + std::to_string(width) + "x" +
                   std::to_string(height));
  }
}

void EventWriter::Phone(int32_t engine, int32_t position, const char* key, const char* name,
                        int32_t connected) {
  if (json_) {
    // Here a null key or name stays null, while the text form below cannot tell it from an empty
    // one.
    Emit({{"event", "phone"},
          {"engine", engine},
          {"position", position},
          {"key", Text(key)},
          {"name", Text(name)},
          {"connected", connected}});
    return;
  }
  out_.WriteText(EnginePrefix(engine) + PhoneText(position, key, name, connected));
}

// The four values of a relay message: integers or floats as the relay's kind
// has them.
void EventWriter::Relay(int32_t engine, const char* kind, const RelayValues& values) {
  static constexpr const char* kNames[] = {"a", "b", "c", "d"};
  if (json_) {
    Json line = {{"event", "relay"}, {"engine", engine}, {"kind", kind}};
    for (size_t i = 0; i < values.size(); ++i) {
      // The type held by the variant picks the format, so a relay that mixes floats and integers
      // needs no case of its own. Kind B from engine 0 with 0.1f, 0.5f, 1.0f and 3 reads "engine
      // 0: relay B 0.1 0.5 1 3".
      if (const float* f = std::get_if<float>(&values[i])) {
        line[kNames[i]] = formats::FloatNumber(*f);
      } else {
        line[kNames[i]] = std::get<int32_t>(values[i]);
      }
    }
    Emit(std::move(line));
  } else {
    std::string line = EnginePrefix(engine) + "relay " + kind;
    for (const auto& v : values) {
      const float* f = std::get_if<float>(&v);
      line += " " + (f != nullptr ? FloatText(*f) : std::to_string(std::get<int32_t>(v)));
    }
    out_.WriteText(line);
  }
}

void EventWriter::RelayA(int32_t engine, int32_t a, int32_t b, int32_t c, int32_t d) {
  Relay(engine, "A", {a, b, c, d});
}

void EventWriter::RelayB(int32_t engine, float a, float b, float c, int32_t d) {
  // The braces keep each argument's own type: a, b and c are stored as floats and d as an integer.
  Relay(engine, "B", {a, b, c, d});
}

void EventWriter::RelayC(int32_t engine, float a, float b, float c, float d) {
  Relay(engine, "C", {a, b, c, d});
}

void EventWriter::RelayD(int32_t engine, int32_t a, int32_t b, int32_t c, int32_t d) {
  Relay(engine, "D", {a, b, c, d});
}

void EventWriter::Open(int32_t call, int32_t result) {
  if (json_) {
    // JSON passes a negative result on as it is, so a reader must test its sign; the text form
    // spells out what it means.
    Emit({{"event", "open"}, {"call", call}, {"result", result}});
  } else if (result < 0) {
    out_.WriteText("open " + std::to_string(call) + ": " + std::to_string(result) +
                   " (no engine left to open)");
  } else {
    out_.WriteText("open " + std::to_string(call) + ": engine " + std::to_string(result));
  }
}

void EventWriter::PreviewResult(std::string_view call, ZelvoHResult result) {
  if (json_) {
    Emit({{"event", "preview"}, {"call", call}, {"result", HResultText(result)}});
  } else {
    out_.WriteText("preview " + std::string(call) + ": " + HResultText(result));
  }
}

void EventWriter::PreviewFrame(ZelvoHResult backBuffer, const PreviewSurface* surface,
                               std::optional<ZelvoHResult> render, std::string_view saved) {
  if (json_) {
    Json line = {{"event", "preview_frame"}, {"back_buffer", HResultText(backBuffer)}};
    // Set to null first, so that a frame without a surface still has the same keys as one with a
    // surface.
    for (const char* side : {"width", "height", "pitch", "format"}) line[side] = nullptr;
    if (surface != nullptr) {
      line["width"] = surface->width;
      line["height"] = surface->height;
      line["pitch"] = surface->pitch;
      line["format"] = surface->format;
    }
    // Null means Render was not called; a Render that failed still shows its result code.
    line["render"] = render ? Json(HResultText(*render)) : Json(nullptr);
    line["saved"] = !saved.empty() ? Json(saved) : Json(nullptr);
    Emit(std::move(line));
    return;
  }
  std::string text = "preview frame: back buffer " + HResultText(backBuffer);
  if (surface != nullptr) {
    text += ", surface " + std::to_string(surface->width) + "x" + std::to_string(surface->height) +
            " pitch " + std::to_string(surface->pitch) + " format " +
            std::to_string(surface->format);
  } else {
    text += ", no surface";
  }
  text += render ? ", render " + HResultText(*render) : std::string(", render not called");
  if (!saved.empty()) {
    text += ", saved \"";
    AppendQuoted(&text, saved);
    text += '"';
  }
  out_.WriteText(text);
}

// Takes a reference because a picture was written from this surface: Host::SavePreview returns
// early when it has none.
void EventWriter::PreviewSaved(std::string_view path, const PreviewSurface& surface,
                               uint64_t frames) {
  if (json_) {
    Emit({{"event", "preview_saved"},
          {"path", path},
          {"width", surface.width},
          {"height", surface.height},
          {"format", surface.format},
          {"frames", frames}});
    return;
  }
  std::string text = "preview saved: \"";
  AppendQuoted(&text, path);
  text += "\", surface " + std::to_string(surface.width) + "x" + std::to_string(surface.height) +
          " format " + std::to_string(surface.format) + ", " + std::to_string(frames) + " frames";
  out_.WriteText(text);
}

void EventWriter::Stopped() {
  if (json_) {
    Emit(Json{{"event", "stopped"}});
  } else {
    out_.WriteText("stopped");
  }
}

void EventWriter::Listening(std::string_view busName) {
  if (json_) {
    Emit({{"event", "listening"}, {"bus_name", busName}});
    return;
  }
  std::string text = "listening for commands on the session bus as \"";
  AppendQuoted(&text, busName);
  out_.WriteText(text + "\"");
}

void EventWriter::Uninitialised(int32_t engine) {
  if (json_) {
    Emit({{"event", "uninitialised"}, {"engine", engine}});
  } else {
    out_.WriteText(EnginePrefix(engine) + "uninitialised");
  }
}

void EventWriter::Command(std::string_view line) {
  if (json_) {
    Emit({{"event", "command"}, {"line", line}});
    return;
  }
  std::string text = "command \"";
  AppendQuoted(&text, line);
  out_.WriteText(text + "\"");
}

// Splits at line feeds. "a\n\nb\n" gives three lines, a, an empty one and b: the final line feed
// adds no empty line, and empty text prints nothing.
void EventWriter::Report(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (json_) {
      Emit({{"event", "report"}, {"line", line}});
    } else {
      out_.WriteText(line);
    }
    // Needed before the removal below: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Does not look at json_: the line carries no time or event name, and its prefix is what tells it
// from a warning.
void EventWriter::Error(std::string_view message) {
  err_.WriteText("error: " + std::string(message));
}

void EventWriter::Warning(std::string_view message) {
  err_.WriteText("warning: " + std::string(message));
}

}  // namespace zelvo::host
