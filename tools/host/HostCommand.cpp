/*
 * Turns one text line into a HostCommand value. ParseHostCommand cuts the line into words, and the
 * first word picks a branch. That branch checks the argument count, reads each argument through an
 * Arguments object and stores the finished command; lines starting with "preview" go on to
 * ParsePreview with the same object. The words are views into the caller's line, so the line must
 * stay alive during the call, while text kept in a command is copied. Checks are chained with ||,
 * so the first failure writes the error and ends the parse.
 */
#include "HostCommand.h"

#include <limits>
#include <vector>

#include "AllowedPhones.h"
#include "TextNumbers.h"

namespace zelvo::host {
namespace {

// The limits are 64-bit so that one ParseInteger call can cover both signed and unsigned 32-bit
// ranges without wrapping. 4294967295, for example, is within the range for Uint32 but above the
// one for Int32.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kUint32Max = std::numeric_limits<uint32_t>::max();

// Returns views into `line`, not copies. There is no quoting, so a file name with a blank in it
// becomes two words. Carriage return counts as a blank, so "quit\r" from a CRLF input gives just
// "quit".
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // After trailing blanks `start` equals the line size and nothing is left to take; the test
    // keeps an empty word out of the list.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Reads the arguments of one command in order and names the first bad one.
class Arguments {
 public:
  // Word 0 is the command name itself, so argument 1 is at index 1. The list must not be empty,
  // and `error` must outlive this object.
  Arguments(std::string_view name, std::vector<std::string_view> words, std::string* error)
      : name_(name), words_(std::move(words)), error_(error) {}

  // The argument count must be within [min, max]; `usage` lists them.
  bool Count(size_t min, size_t max, std::string_view usage) {
    // Leaves out the command name; with no words at all this subtraction would wrap to a huge
    // count. The getters below index `words_` without a bounds check, so callers run Count first.
    size_t n = words_.size() - 1;
    if (n >= min && n <= max) return true;
    *error_ = std::string(name_) + " takes " + std::string(usage);
    return false;
  }

  // An engine index as the engine sees it: any 32-bit value; negative ones
  // wrap to large indexes, which the engine ignores.
  bool Engine(size_t at, uint32_t* out) {
    int64_t v = 0;
    // The range joins the signed and unsigned ones: both -1 and 4294967295 are accepted, and both
    // come out as 4294967295.
    if (!ParseInteger(words_[at], kInt32Min, kUint32Max, &v)) return Bad(at, "an engine index");
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool Int32(size_t at, const char* what, int32_t* out) {
    int64_t v = 0;
    if (!ParseInteger(words_[at], kInt32Min, kInt32Max, &v)) return Bad(at, what);
    *out = static_cast<int32_t>(v);
    return true;
  }
  bool Uint32(size_t at, const char* what, uint32_t* out) {
    int64_t v = 0;
    if (!ParseInteger(words_[at], 0, kUint32Max, &v)) return Bad(at, what);
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool Bit(size_t at, int32_t* out) {
    int64_t v = 0;
    if (!ParseInteger(words_[at], 0, 1, &v)) return Bad(at, "0 or 1");
    *out = static_cast<int32_t>(v);
    return true;
  }
  bool Float(size_t at, const char* what, float* out) {
    if (!ParseFloat(words_[at], out)) return Bad(at, what);
    return true;
  }
  bool Seconds(size_t at, double* out) {
    if (!ParseSeconds(words_[at], out)) return Bad(at, "a number of seconds of 0 or more");
    return true;
  }
  std::string_view Word(size_t at) const { return words_[at]; }
  size_t Size() const { return words_.size(); }

 private:
  // Always returns false, so a getter can report and fail in one statement. For `button 0 2 x` the
  // message is: button: "x" is not a value.
  bool Bad(size_t at, const char* what) {
    *error_ = std::string(name_) + ": \"" + std::string(words_[at]) + "\" is not " + what;
    return false;
  }

  std::string_view name_;
  std::vector<std::string_view> words_;
  std::string* error_;
};

// Works on the same word list as the caller: word 0 is "preview" and word 1 the subcommand. The
// counts therefore include the subcommand, so "preview size 640 360" has three arguments and its
// width is at index 2.
bool ParsePreview(Arguments& args, HostCommand* command, std::string* error) {
  // Must come before Word(1), which would read past the end for a bare "preview".
  if (args.Size() < 2) {
    *error = "preview takes size, alpha, samples, adapter, render or destroy";
    return false;
  }
  std::string_view what = args.Word(1);
  // The preview's own arguments start at word 2.
  if (what == "size") {
    command::PreviewSize c{};
    if (!args.Count(3, 3, "size WIDTH HEIGHT") || !args.Uint32(2, "a width", &c.width) ||
        !args.Uint32(3, "a height", &c.height)) {
      return false;
    }
    *command = c;
  } else if (what == "alpha") {
    command::PreviewAlpha c{};
    if (!args.Count(2, 2, "alpha 0|1") || !args.Bit(2, &c.useAlpha)) return false;
    *command = c;
  } else if (what == "samples") {
    command::PreviewSamples c{};
    if (!args.Count(2, 2, "samples COUNT") || !args.Uint32(2, "a sample count", &c.samples)) {
      return false;
    }
    *command = c;
  } else if (what == "adapter") {
    command::PreviewAdapter c{};
    if (!args.Count(3, 3, "adapter X Y") || !args.Int32(2, "an x coordinate", &c.x) ||
        !args.Int32(3, "a y coordinate", &c.y)) {
      return false;
    }
    *command = c;
  } else if (what == "render") {
    // One argument is "render" alone and leaves the path empty; with a second one the list has
    // three words and word 2 is the file.
    if (!args.Count(1, 2, "render [FILE]")) return false;
    *command = command::PreviewRender{args.Size() == 3 ? std::string(args.Word(2)) : ""};
  } else if (what == "destroy") {
    if (!args.Count(1, 1, "destroy and nothing else")) return false;
    *command = command::PreviewDestroy{};
  } else {
    *error = "preview: unknown \"" + std::string(what) +
             "\" (size, alpha, samples, adapter, render, destroy)";
    return false;
  }
  return true;
}

}  // namespace

// `*command` is assigned only once a line has parsed completely, so after a failure it still holds
// its former value. `*error` is written only on failure.
bool ParseHostCommand(std::string_view line, HostCommand* command, std::string* error) {
  std::vector<std::string_view> words = SplitWords(line);
  // Only a # at the start of the first word makes a comment. Later on the line it is an ordinary
  // word, so "quit # now" fails the argument count.
  if (words.empty() || words[0].starts_with('#')) {
    *command = std::monostate{};
    return true;
  }
  std::string_view name = words[0];
  // Moving `words` leaves `name` valid, because it points into the line and not into the vector.
  Arguments args(name, std::move(words), error);
  if (name == "select") {
    command::Select c{};
    if (!args.Count(2, 2, "ENGINE KEY") || !args.Engine(1, &c.engine)) return false;
    // Copied because the command may be kept longer than the line it was read from.
    c.key = std::string(args.Word(2));
    *command = std::move(c);
  } else if (name == "button") {
    command::Button c{};
    if (!args.Count(3, 3, "ENGINE CONTROL VALUE") || !args.Engine(1, &c.engine) ||
        !args.Int32(2, "a control number", &c.control) || !args.Int32(3, "a value", &c.value)) {
      return false;
    }
    *command = c;
  } else if (name == "focus") {
    command::Focus c{};
    if (!args.Count(3, 3, "ENGINE X Y") || !args.Engine(1, &c.engine) ||
        !args.Float(2, "an x value", &c.x) || !args.Float(3, "a y value", &c.y)) {
      return false;
    }
    *command = c;
  } else if (name == "format") {
    command::Format c{};
    // Any signed 32-bit index passes, negative ones included, since the help text gives values
    // outside 1..8 a meaning too.
    if (!args.Count(2, 2, "ENGINE INDEX") || !args.Engine(1, &c.engine) ||
        !args.Int32(2, "a format index", &c.index)) {
      return false;
    }
    *command = c;
  } else if (name == "active") {
    command::Active c{};
    if (!args.Count(1, 1, "ENGINE") || !args.Engine(1, &c.engine)) return false;
    *command = c;
  } else if (name == "blank") {
    int32_t bit = 0;
    if (!args.Count(1, 1, "0|1") || !args.Bit(1, &bit)) return false;
    *command = command::Blank{static_cast<uint8_t>(bit)};
  } else if (name == "allow") {
    // Any number of phone keys; none lets the engines claim any phone again.
    command::Allow c;
    // A bare "allow" skips the loop and yields an empty key list. One bad key refuses the whole
    // line, so a partial list never reaches the caller.
    for (size_t i = 1; i < args.Size(); ++i) {
      if (!IsPhoneKey(args.Word(i))) {
        *error = "allow: \"" + std::string(args.Word(i)) + "\" is not a phone key";
        return false;
      }
      c.keys.emplace_back(args.Word(i));
    }
    *command = c;
  } else if (name == "refresh") {
    if (!args.Count(0, 0, "no arguments")) return false;
    *command = command::Refresh{};
  } else if (name == "sleep") {
    command::Sleep c{};
    if (!args.Count(1, 1, "SECONDS") || !args.Seconds(1, &c.seconds)) return false;
    *command = c;
  } else if (name == "quit") {
    if (!args.Count(0, 0, "no arguments")) return false;
    *command = command::Quit{};
  } else if (name == "status") {
    if (!args.Count(0, 0, "no arguments")) return false;
    *command = command::Status{};
  } else if (name == "preview") {
    return ParsePreview(args, command, error);
  } else {
    *error = "unknown command \"" + std::string(name) + "\"";
    return false;
  }
  return true;
}

}  // namespace zelvo::host
