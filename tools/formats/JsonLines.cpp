#include "formats/JsonLines.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zelvo::formats {

Json FloatNumber(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The float's shortest text, read back as the double it names: printed
  // shortest again, that double gives the same digits. A whole number that
  // a double holds exactly is stored as an integer, so 3.0f prints as 3, not
  // 3.0 (-0 stays a float: an integer has no sign of zero).
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double shortest = 0;
  if (ec != std::errc() || std::from_chars(buf, end, shortest).ec != std::errc()) return nullptr;
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (std::trunc(shortest) == shortest && std::fabs(shortest) < kExactIntegers &&
      !(shortest == 0 && std::signbit(shortest))) {
    return static_cast<int64_t>(shortest);
  }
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
