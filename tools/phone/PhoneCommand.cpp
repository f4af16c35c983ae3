/*
 * Turns one line of text into a PhoneCommand, checking word count, number syntax and ranges before
 * anything is returned. The line is split into words, the first word picks the command, and the
 * rest are parsed as that command requires. The result has three forms: a command, nothing with an
 * error text, or nothing with an empty error for a blank line.
 */
#include "PhoneCommand.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "link/WireFormat.h"

namespace zelvo::phone {

namespace {

// Enough for a flood that outlasts any host queue; few enough to log.
constexpr int32_t kMaxControlCount = 1000000;

// The words are views into `line` and are valid only as long as its text is. A NUL byte also
// separates words, because strchr matches the terminator of its set.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::strchr(" \t\r", line[i]) != nullptr) ++i;
    size_t start = i;
    while (i < line.size() && std::strchr(" \t\r", line[i]) == nullptr) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::optional<int32_t> Int32(std::string_view text) {
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the pointer check is what refuses
  // "12x". A number out of range sets ec, and a leading plus sign is refused as well.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> Float32(std::string_view text) {
  float value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts "inf" and "nan" as floats, hence the separate finiteness check.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Copying the bytes gives the float's exact representation, where a cast would convert the number:
// 1.0 becomes 0x3F800000, not 1.
uint32_t BitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

}  // namespace

std::optional<PhoneCommand> ParsePhoneCommand(std::string_view line, std::string* error) {
  error->clear();
  std::vector<std::string_view> w = Words(line);
  // The error is still empty here, which lets a caller tell a blank line from a bad one.
  if (w.empty()) return std::nullopt;
  PhoneCommand c;
  auto noArguments = [&](PhoneCommand::Kind kind) -> std::optional<PhoneCommand> {
    if (w.size() != 1) {
      *error = std::string(w[0]) + " takes no arguments";
      return std::nullopt;
    }
    c.kind = kind;
    return c;
  };

  if (w[0] == "goodbye") return noArguments(PhoneCommand::Kind::kGoodbye);
  if (w[0] == "close") return noArguments(PhoneCommand::Kind::kClose);
  if (w[0] == "quit") return noArguments(PhoneCommand::Kind::kQuit);
  if (w[0] == "control") {
    auto read = [](std::string_view text, int32_t* out) {
      std::optional<int32_t> v = Int32(text);
      if (v) *out = *v;
      return v.has_value();
    };
    int32_t number = 0, value = 0, count = 1;
    // The size tests come first so that no missing word is read; with three words `count` keeps
    // its default of 1.
    bool ok = (w.size() == 3 || w.size() == 4) && read(w[1], &number) && read(w[2], &value) &&
              (w.size() == 3 || read(w[3], &count));
    // A run of COUNT values ends at value + count - 1. The sum is made in 64 bits so that it
    // cannot wrap: 2147483647 with count 1 passes, with count 2 it reaches 2147483648 and is
    // refused.
    if (!ok || count < 1 || count > kMaxControlCount ||
        static_cast<int64_t>(value) + count - 1 > INT32_MAX) {
      *error = "usage: control N VALUE [COUNT] (32-bit signed integers; COUNT 1.." +
               std::to_string(kMaxControlCount) + ", the last value within 32 bits)";
      return std::nullopt;
    }
    c.kind = PhoneCommand::Kind::kControl;
    c.number = number;
    c.value = value;
    c.count = static_cast<uint32_t>(count);
    return c;
  }
  if (w[0] == "relay") {
    if (w.size() != 6 || w[1].size() != 1 || w[1][0] < 'a' || w[1][0] > 'd') {
      *error = "usage: relay a|b|c|d V1 V2 V3 V4";
      return std::nullopt;
    }
    char which = w[1][0];
    c.kind = PhoneCommand::Kind::kRelay;
    // Relies on the four relay types having consecutive numbers from kUiRelayA on: 'c' gives
    // kUiRelayA + 2.
    c.relayType = static_cast<uint8_t>(link::kUiRelayA + (which - 'a'));
    for (size_t i = 0; i < 4; ++i) {
      // B carries three floats and an int, C four floats, A and D four ints.
      bool isFloat = which == 'c' || (which == 'b' && i < 3);
      if (isFloat) {
        auto v = Float32(w[2 + i]);
        if (!v) {
          *error = "relay " + std::string(1, which) + ": field " + std::to_string(i + 1) +
                   " must be a finite float";
          return std::nullopt;
        }
        c.relayBits[i] = BitsOf(*v);
        c.relayValues.push_back(*v);
      } else {
        auto v = Int32(w[2 + i]);
        if (!v) {
          *error = "relay " + std::string(1, which) + ": field " + std::to_string(i + 1) +
                   " must be a 32-bit signed integer";
          return std::nullopt;
        }
        // The cast keeps the two's complement bits, so -1 is stored as 0xFFFFFFFF, while
        // relayValues gets the signed number.
        c.relayBits[i] = static_cast<uint32_t>(*v);
        c.relayValues.push_back(*v);
      }
    }
    return c;
  }
  *error = "unknown command \"" + std::string(w[0]) + "\" (control, relay, goodbye, close, quit)";
  return std::nullopt;
}

}  // namespace zelvo::phone
