#include "EventWriter.h"

#include <charconv>
#include <cinttypes>
#include <cmath>

namespace zelvo::host {
namespace {

// Length of the valid UTF-8 sequence at the start of `p` (2..4 bytes), or 0
// when it is not one: a stray continuation byte, a cut-off sequence, an
// overlong form, a surrogate or a code point above U+10FFFF.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
  unsigned char lead = p[0];
  size_t length = 0;
  uint32_t codePoint = 0;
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
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0u) != 0x80u) return 0;
    codePoint = (codePoint << 6) | (p[i] & 0x3Fu);
  }
  if (length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
    return 0;
  }
  if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) return 0;
  return length;
}

void AppendHexByte(std::string* out, const char* prefix, unsigned char byte) {
  char buf[8];
  snprintf(buf, sizeof buf, "%s%02x", prefix, byte);
  *out += buf;
}

// A key is shown bare in text lines when that cannot be misread.
bool IsPlainWord(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch <= ' ' || ch > '~' || ch == '"' || ch == '\\') return false;
  }
  return true;
}

std::string FloatText(float value, bool json) {
  if (json && !std::isfinite(value)) return "null";  // JSON has no NaN or infinity
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string HResultText(ZelvoHResult result) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08" PRIx32, static_cast<uint32_t>(result));
  return buf;
}

// Builds one JSON object: {"event":NAME, fields..., "t":SECONDS}.
class Json {
 public:
  explicit Json(std::string_view event) {
    text_ = "{\"event\":";
    String(event);
  }
  Json& Int(std::string_view key, int64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
  }
  Json& Float(std::string_view key, float value) {
    Key(key);
    text_ += FloatText(value, true);
    return *this;
  }
  Json& Str(std::string_view key, const char* value) {
    Key(key);
    if (value == nullptr) {
      text_ += "null";
    } else {
      String(value);
    }
    return *this;
  }
  Json& Str(std::string_view key, std::string_view value) {
    Key(key);
    String(value);
    return *this;
  }
  Json& Null(std::string_view key) {
    Key(key);
    text_ += "null";
    return *this;
  }
  std::string Finish(double seconds) {
    char buf[32];
    snprintf(buf, sizeof buf, ",\"t\":%.3f}", seconds);
    return text_ + buf;
  }

 private:
  void Key(std::string_view key) {
    text_ += ',';
    String(key);
    text_ += ':';
  }
  void String(std::string_view value) {
    text_ += '"';
    AppendQuoted(&text_, value, Quoting::kJson);
    text_ += '"';
  }
  std::string text_;
};

std::string EnginePrefix(int32_t engine) {
  return "engine " + std::to_string(engine) + ": ";
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view text, Quoting quoting) {
  const bool json = quoting == Quoting::kJson;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    unsigned char ch = bytes[i];
    if (ch >= 0x80) {
      if (size_t n = Utf8SequenceLength(bytes + i, text.size() - i); n != 0) {
        out->append(text.substr(i, n));
        i += n;
      } else {
        AppendHexByte(out, json ? "\\u00" : "\\x", ch);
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
          AppendHexByte(out, json ? "\\u00" : "\\x", ch);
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

std::string PhoneText(int32_t position, const char* key, const char* name, int32_t connected) {
  std::string line = "phone " + std::to_string(position) + " key=";
  std::string_view keyText = key != nullptr ? key : "";
  if (IsPlainWord(keyText)) {
    line += keyText;
  } else {
    line += '"';
    AppendQuoted(&line, keyText, Quoting::kText);
    line += '"';
  }
  line += " name=\"";
  AppendQuoted(&line, name != nullptr ? name : "", Quoting::kText);
  line += "\" connected=" + std::to_string(connected);
  return line;
}

EventWriter::EventWriter(bool json, FILE* out, FILE* err,
                         std::chrono::steady_clock::time_point start)
    : json_(json), out_(out), err_(err), start_(start) {}

double EventWriter::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void EventWriter::Write(FILE* stream, std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> lock(lock_);
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
}

void EventWriter::Status(int32_t engine, int32_t code) {
  if (json_) {
    Write(out_, Json("status").Int("engine", engine).Int("code", code).Finish(Seconds()));
  } else {
    Write(out_,
          EnginePrefix(engine) + "status " + std::to_string(code) + " (" + StatusName(code) + ")");
  }
}

void EventWriter::State(int32_t engine, int32_t control, int32_t value) {
  if (json_) {
    Write(out_, Json("control")
                    .Int("engine", engine)
                    .Int("control", control)
                    .Int("value", value)
                    .Finish(Seconds()));
  } else {
    Write(out_, EnginePrefix(engine) + "control " + std::to_string(control) + " = " +
                    std::to_string(value));
  }
}

void EventWriter::VideoSize(int32_t engine, int32_t width, int32_t height) {
  if (json_) {
    Write(out_, Json("video_size")
                    .Int("engine", engine)
                    .Int("width", width)
                    .Int("height", height)
                    .Finish(Seconds()));
  } else {
    Write(out_, EnginePrefix(engine) + "video size " + std::to_string(width) + "x" +
                    std::to_string(height));
  }
}

void EventWriter::Phone(int32_t engine, int32_t position, const char* key, const char* name,
                        int32_t connected) {
  if (json_) {
    Write(out_, Json("phone")
                    .Int("engine", engine)
                    .Int("position", position)
                    .Str("key", key)
                    .Str("name", name)
                    .Int("connected", connected)
                    .Finish(Seconds()));
    return;
  }
  Write(out_, EnginePrefix(engine) + PhoneText(position, key, name, connected));
}

// The four values of a relay message: integers or floats as the relay's kind
// has them.
void EventWriter::Relay(int32_t engine, const char* kind, const RelayValues& values) {
  static constexpr const char* kNames[] = {"a", "b", "c", "d"};
  if (json_) {
    Json j("relay");
    j.Int("engine", engine).Str("kind", kind);
    for (size_t i = 0; i < values.size(); ++i) {
      if (const float* f = std::get_if<float>(&values[i])) {
        j.Float(kNames[i], *f);
      } else {
        j.Int(kNames[i], std::get<int32_t>(values[i]));
      }
    }
    Write(out_, j.Finish(Seconds()));
  } else {
    std::string line = EnginePrefix(engine) + "relay " + kind;
    for (const auto& v : values) {
      const float* f = std::get_if<float>(&v);
      line += " " + (f != nullptr ? FloatText(*f, false) : std::to_string(std::get<int32_t>(v)));
    }
    Write(out_, line);
  }
}

void EventWriter::RelayA(int32_t engine, int32_t a, int32_t b, int32_t c, int32_t d) {
  Relay(engine, "A", {a, b, c, d});
}

void EventWriter::RelayB(int32_t engine, float a, float b, float c, int32_t d) {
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
    Write(out_, Json("open").Int("call", call).Int("result", result).Finish(Seconds()));
  } else if (result < 0) {
    Write(out_, "open " + std::to_string(call) + ": " + std::to_string(result) +
                    " (no engine left to open)");
  } else {
    Write(out_, "open " + std::to_string(call) + ": engine " + std::to_string(result));
  }
}

void EventWriter::PreviewResult(std::string_view call, ZelvoHResult result) {
  if (json_) {
    Write(out_,
          Json("preview").Str("call", call).Str("result", HResultText(result)).Finish(Seconds()));
  } else {
    Write(out_, "preview " + std::string(call) + ": " + HResultText(result));
  }
}

void EventWriter::PreviewFrame(ZelvoHResult backBuffer, const PreviewSurface* surface,
                               std::optional<ZelvoHResult> render, std::string_view saved) {
  if (json_) {
    Json line("preview_frame");
    line.Str("back_buffer", HResultText(backBuffer));
    if (surface != nullptr) {
      line.Int("width", surface->width)
          .Int("height", surface->height)
          .Int("pitch", surface->pitch)
          .Int("format", surface->format);
    } else {
      line.Null("width").Null("height").Null("pitch").Null("format");
    }
    if (render) {
      line.Str("render", HResultText(*render));
    } else {
      line.Null("render");
    }
    if (!saved.empty()) {
      line.Str("saved", saved);
    } else {
      line.Null("saved");
    }
    Write(out_, line.Finish(Seconds()));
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
    AppendQuoted(&text, saved, Quoting::kText);
    text += '"';
  }
  Write(out_, text);
}

void EventWriter::PreviewSaved(std::string_view path, const PreviewSurface& surface,
                               uint64_t frames) {
  if (json_) {
    Write(out_, Json("preview_saved")
                    .Str("path", path)
                    .Int("width", surface.width)
                    .Int("height", surface.height)
                    .Int("format", surface.format)
                    .Int("frames", static_cast<int64_t>(frames))
                    .Finish(Seconds()));
    return;
  }
  std::string text = "preview saved: \"";
  AppendQuoted(&text, path, Quoting::kText);
  text += "\", surface " + std::to_string(surface.width) + "x" + std::to_string(surface.height) +
          " format " + std::to_string(surface.format) + ", " + std::to_string(frames) + " frames";
  Write(out_, text);
}

void EventWriter::Stopped() {
  Write(out_, json_ ? Json("stopped").Finish(Seconds()) : std::string("stopped"));
}

void EventWriter::Listening(std::string_view busName) {
  if (json_) {
    Write(out_, Json("listening").Str("bus_name", busName).Finish(Seconds()));
    return;
  }
  std::string text = "listening for commands on the session bus as \"";
  AppendQuoted(&text, busName, Quoting::kText);
  Write(out_, text + "\"");
}

void EventWriter::Uninitialised(int32_t engine) {
  Write(out_, json_ ? Json("uninitialised").Int("engine", engine).Finish(Seconds())
                    : EnginePrefix(engine) + "uninitialised");
}

void EventWriter::Command(std::string_view line) {
  if (json_) {
    Write(out_, Json("command").Str("line", line).Finish(Seconds()));
    return;
  }
  std::string text = "command \"";
  AppendQuoted(&text, line, Quoting::kText);
  Write(out_, text + "\"");
}

void EventWriter::Report(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    Write(out_, json_ ? Json("report").Str("line", line).Finish(Seconds()) : std::string(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void EventWriter::Error(std::string_view message) {
  Write(err_, "error: " + std::string(message));
}

void EventWriter::Warning(std::string_view message) {
  Write(err_, "warning: " + std::string(message));
}

}  // namespace zelvo::host
