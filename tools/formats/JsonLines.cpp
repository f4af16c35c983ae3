#include "formats/JsonLines.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zelvo::formats {

Json FloatNumber(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The float's shortest text, read back as the double it names: printed
  // shortest again, that double gives the same digits. A whole number without
  // an exponent is stored as an integer, so 3.0f prints as 3, not 3.0.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return nullptr;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (text.find_first_of(".e") == std::string_view::npos && text != "-0") {
    int64_t whole = 0;
    auto [wholeEnd, wholeError] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (wholeError == std::errc() && wholeEnd == text.data() + text.size()) return whole;
  }
  double shortest = 0;
  std::from_chars(text.data(), text.data() + text.size(), shortest);
  return shortest;
}

double ToMilliseconds(double seconds) {
  return std::round(seconds * 1000.0) / 1000.0;
}

bool JsonLines::Open(const std::string& path) {
  std::lock_guard lock(mutex_);
  owned_.reset(fopen(path.c_str(), "ae"));
  out_ = owned_.get();
  return out_ != nullptr;
}

void JsonLines::Write(const Json& object) {
  // ensure_ascii off: valid UTF-8 stays as it is, readable in a terminal.
  WriteLine(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void JsonLines::WriteText(std::string_view line) {
  WriteLine(std::string(line));
}

void JsonLines::WriteLine(std::string line) {
  line += '\n';
  std::lock_guard lock(mutex_);
  if (out_ == nullptr) return;
  fwrite(line.data(), 1, line.size(), out_);
  fflush(out_);
}

}  // namespace zelvo::formats
