/*
 * Wraps std::from_chars, which ignores the locale and skips no leading spaces, and stores a result
 * only when the whole text was used, so a failed parse leaves `*value` unchanged.
 */
#include "TextNumbers.h"

#include <charconv>
#include <cmath>

namespace zelvo::host {

bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* value) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // A number too large for int64_t sets `ec`, so it fails even when `max` is the largest int64_t.
  if (text.empty() || ec != std::errc() || ptr != end || v < min || v > max) return false;
  *value = v;
  return true;
}

bool ParseFloat(std::string_view text, float* value) {
  float v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return false;
  *value = v;
  return true;
}

bool ParseSeconds(std::string_view text, double* value) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v) || v < 0) return false;
  *value = v;
  return true;
}

}  // namespace zelvo::host
