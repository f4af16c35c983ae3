/*
 * Turns the argument words into one checked set of options, or into the message for the first
 * problem found. getopt_long splits the words, small strict parsers convert the values, and ranges
 * are checked as the values are read. Rules that span several options wait until the scan is over,
 * so their outcome doesn't depend on the order typed. The id is settled last, because its default
 * comes from the final name. getopt_long keeps its place in global variables, so two threads must
 * not parse at once.
 */
#include "PhoneOptions.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include "link/WireFormat.h"

namespace zelvo::phone {

namespace {

// Takes the whole text or nothing: from_chars stops at the first character it can't use, so "30x"
// leaves ptr short of end and is refused. Spaces and a plus sign are refused too, and T sets the
// range: uint16_t turns down both -1 and 65536.
template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// from_chars reads "inf" and "nan" as valid doubles, hence the isfinite test. Callers can then
// compare ranges without a NaN slipping through.
std::optional<double> ParseFinite(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// "10M", "2500k", "800000": bits a second, 100k to 1000M.
std::optional<int64_t> ParseBitRate(std::string_view text) {
  int64_t scale = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) scale = 1000;
  if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) scale = 1000000;
  // The suffix must go before parsing, since ParseFinite refuses trailing letters. A lone "M"
  // leaves an empty text, which is refused as well.
  if (scale != 1) text.remove_suffix(1);
  auto value = ParseFinite(text);
  if (!value) return std::nullopt;
  const double bits = *value * static_cast<double>(scale);
  // The range applies to the scaled value: 2500k becomes 2500 * 1000 = 2500000 and passes, while
  // 2500 alone is too low. Testing first also keeps llround within what an int64_t can hold.
  if (!(bits >= 1e5 && bits <= 1e9)) return std::nullopt;
  return static_cast<int64_t>(std::llround(bits));
}

std::optional<std::array<uint8_t, 16>> ParseHexId(std::string_view text) {
  // The fixed length keeps the pointer arithmetic below inside the text.
  if (text.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16; ++i) {
    // Both characters of a pair must be used: "4g" would parse as 4 but stop one character early.
    // The first pair becomes id[0], and either letter case is accepted.
    auto [ptr, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, id[i], 16);
    if (ec != std::errc() || ptr != text.data() + 2 * i + 2) return std::nullopt;
  }
  return id;
}

// FNV-1a, 64 bits.
uint64_t Fnv1a(std::string_view text, uint64_t hash) {
  // Reading the bytes as unsigned char keeps those above 0x7F from sign-extending into the upper
  // bits of the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

// The second hash starts from the result of the first, so both halves depend on the name. The
// shifts store each half low byte first whatever the host's byte order. Changing a constant here
// gives phones run without --id a new identity.
std::array<uint8_t, 16> DeriveId(std::string_view name) {
  uint64_t first = Fnv1a(name, 0xcbf29ce484222325ull);
  uint64_t second = Fnv1a("zelvo-phone", first);
  std::array<uint8_t, 16> id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(first >> (8 * i));
    id[8 + i] = static_cast<uint8_t>(second >> (8 * i));
  }
  // Keep clear of the ids the engine treats specially (all zero, or a small
  // number in byte 0 with fifteen zero bytes after it).
  id[15] |= 0x80;
  return id;
}

// Stops at the first bad item. On failure `error` is written without a test, so it must not be
// null. A trailing comma is accepted because the remainder is then empty, but a leading or doubled
// one yields an empty item, which is refused.
std::optional<std::vector<VideoMode>> ParseModes(std::string_view text, std::string* error) {
  std::vector<VideoMode> modes;
  // One Hello must stay within the largest message a receiver takes.
  constexpr size_t kMaxModes = (link::kMaxMessageLength - 12) / 12;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma the item is the whole remainder, and the text must be emptied by hand: npos
    // + 1 wraps to 0, which would take the same item again.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t x = item.find('x');
    size_t at = item.find('@');
    // In "640@30x480" both marks are present but reversed. Without the last test, at - x - 1 below
    // would wrap to a huge length.
    if (x == std::string_view::npos || at == std::string_view::npos || at < x) {
      *error = "mode \"" + std::string(item) + "\" is not WIDTHxHEIGHT@FPS";
      return std::nullopt;
    }
    auto width = ParseInteger<uint32_t>(item.substr(0, x));
    auto height = ParseInteger<uint32_t>(item.substr(x + 1, at - x - 1));
    auto fps = ParseFinite(item.substr(at + 1));
    // The upper bound keeps the later cast to float defined. Zero is accepted in all three fields.
    if (!width || !height || !fps || *fps < 0 || *fps > std::numeric_limits<float>::max()) {
      *error = "mode \"" + std::string(item) +
               "\" needs unsigned 32-bit width and height and a non-negative frame rate";
      return std::nullopt;
    }
    // A Hello's first 12 bytes end with the count, and a mode adds two integers and a float, 12
    // bytes more. Testing before the push lets exactly kMaxModes through.
    if (modes.size() == kMaxModes) {
      *error = "more than " + std::to_string(kMaxModes) + " modes do not fit in one Hello";
      return std::nullopt;
    }
    modes.push_back({*width, *height, static_cast<float>(*fps)});
  }
  return modes;
}

// A repeated value option keeps its last value, but fault switches are counted, so giving even the
// same one twice fails. Help and version only set a flag; the scan goes on, and a later mistake
// still wins over them.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  PhoneOptions o;
  o.modes = {{640, 480, 30.0f}, {1280, 720, 30.0f}, {1920, 1080, 30.0f}};
  std::optional<std::array<uint8_t, 16>> id;
  // Conflicting switches are kept apart until the scan ends, since a single field would show only
  // the last one given.
  bool noHello = false, basicHello = false;
  bool v4Only = false, v6Only = false, intervalGiven = false;
  int faults = 0;
  auto fail = [](std::string message) { return ParsedOptions{std::nullopt, std::move(message)}; };

  // Every option, read with getopt_long: "--name VALUE" or "--name=VALUE".
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"no-hello", no_argument, nullptr, 0},
      {"basic-hello", no_argument, nullptr, 0},
      {"no-stream", no_argument, nullptr, 0},
      {"close-mid-message", no_argument, nullptr, 0},
      {"garbage", no_argument, nullptr, 0},
      {"no-audio", no_argument, nullptr, 0},
      {"pairs", no_argument, nullptr, 0},
      {"multicast-v4-only", no_argument, nullptr, 0},
      {"multicast-v6-only", no_argument, nullptr, 0},
      {"dnssd", no_argument, nullptr, 0},
      {"id", required_argument, nullptr, 0},
      {"kind", required_argument, nullptr, 0},
      {"name", required_argument, nullptr, 0},
      {"address", required_argument, nullptr, 0},
      {"announce-port", required_argument, nullptr, 0},
      {"link-port", required_argument, nullptr, 0},
      {"modes", required_argument, nullptr, 0},
      {"overlong-header", required_argument, nullptr, 0},
      {"stall-after", required_argument, nullptr, 0},
      {"goodbye-after", required_argument, nullptr, 0},
      {"seconds", required_argument, nullptr, 0},
      {"video", required_argument, nullptr, 0},
      {"bitrate", required_argument, nullptr, 0},
      {"wav", required_argument, nullptr, 0},
      {"clock-offset", required_argument, nullptr, 0},
      {"marks", required_argument, nullptr, 0},
      {"multicast", required_argument, nullptr, 0},
      {"multicast-interval", required_argument, nullptr, 0},
      {"dnssd-interface", required_argument, nullptr, 0},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long starts at index 1 and wants a null-terminated array of char*, so a program name
  // goes first. The pointers are taken only once words has its final size; growing it later would
  // leave them dangling.
  std::vector<std::string> words = {"zelvo-phone"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  // Zero, unlike 1, makes glibc reset its hidden state too, so a second call in the same process
  // starts cleanly.
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages are ours
  for (;;) {
    int index = -1;
    // The leading colon makes a missing value come back as ':' instead of '?', which separates the
    // messages below. Table entries whose last field is 0 return 0 and are told apart by index.
    int c = getopt_long(argc, argv.data(), ":hV", kOptions, &index);
    if (c == -1) break;
    const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    const std::string given = word.substr(0, word.find('='));
    if (c == ':') return fail(given + " needs a value");
    if (c == '?') {
      // '?' covers unknown names and also a value given to a switch, as in --pairs=1. Finding the
      // name in the table means the latter.
      bool known = false;
      for (const option* o2 = kOptions; o2->name != nullptr; ++o2) {
        known = known || given == std::string("--") + o2->name;
      }
      return fail(known ? given + " takes no value" : "unknown option " + given);
    }
    if (c == 'h') {
      o.help = true;
      continue;
    }
    if (c == 'V') {
      o.version = true;
      continue;
    }
    // The name comes from the table, not from the word typed, because getopt_long also accepts
    // abbreviations: --bit 10M arrives here as --bitrate.
    const std::string arg = std::string("--") + kOptions[index].name;
    if (kOptions[index].has_arg == no_argument) {
      if (arg == "--no-hello") noHello = true;
      if (arg == "--basic-hello") basicHello = true;
      if (arg == "--no-stream") o.stream = false;
      if (arg == "--no-audio") o.audio = false;
      if (arg == "--pairs") o.pairs = true;
      if (arg == "--multicast-v4-only") v4Only = true;
      if (arg == "--multicast-v6-only") v6Only = true;
      if (arg == "--dnssd") o.dnssd = true;
      if (arg == "--close-mid-message") {
        o.fault = OpeningFault::kCloseMidMessage;
        ++faults;
      }
      if (arg == "--garbage") {
        o.fault = OpeningFault::kGarbage;
        ++faults;
      }
      continue;
    }
    const std::string value = optarg != nullptr ? optarg : "";

    if (arg == "--id") {
      id = ParseHexId(value);
      if (!id) return fail("--id takes 16 bytes as 32 hex digits, not \"" + value + "\"");
    } else if (arg == "--kind") {
      auto v = ParseInteger<uint16_t>(value);
      if (!v) return fail("--kind takes 0..65535, not \"" + value + "\"");
      o.kind = *v;
    } else if (arg == "--name") {
      // The announcement holds 256 bytes with a terminating NUL.
      if (value.size() > 255) return fail("--name is longer than 255 bytes");
      if (value.find('\0') != std::string::npos) return fail("--name holds a NUL byte");
      o.name = value;
    } else if (arg == "--address") {
      if (value.empty()) return fail("--address is empty");
      o.address = value;
    } else if (arg == "--announce-port" || arg == "--link-port") {
      auto v = ParseInteger<uint16_t>(value);
      if (!v) return fail(arg + " takes 0..65535, not \"" + value + "\"");
      (arg == "--announce-port" ? o.announcePort : o.linkPort) = *v;
    } else if (arg == "--modes") {
      std::string error;
      auto modes = ParseModes(value, &error);
      if (!modes) return fail("--modes: " + error);
      // An empty list is valid and replaces the defaults with no modes at all.
      o.modes = std::move(*modes);
      o.modesGiven = true;
    } else if (arg == "--overlong-header") {
      auto v = ParseInteger<uint32_t>(value);
      if (!v || *v > 0xFFFFFFu) {
        return fail("--overlong-header takes 0..16777215 (a 24-bit length), not \"" + value + "\"");
      }
      o.fault = OpeningFault::kOverlongHeader;
      o.overlongLength = *v;
      ++faults;
    } else if (arg == "--stall-after") {
      auto v = ParseInteger<uint64_t>(value);
      if (!v) return fail("--stall-after takes a message count, not \"" + value + "\"");
      o.stallAfter = *v;
    } else if (arg == "--goodbye-after" || arg == "--seconds") {
      auto v = ParseFinite(value);
      if (!v || *v < 0) return fail(arg + " takes a number of seconds, not \"" + value + "\"");
      (arg == "--seconds" ? o.seconds : o.goodbyeAfter) = *v;
    } else if (arg == "--video") {
      if (value == "h264") {
        o.video = VideoSourceKind::kH264;
      } else if (value == "placeholder") {
        o.video = VideoSourceKind::kPlaceholder;
      } else if (!value.empty()) {
        o.video = VideoSourceKind::kFile;
        o.videoPath = value;
      } else {
        return fail("--video takes h264, placeholder or an H.264 file");
      }
    } else if (arg == "--bitrate") {
      auto v = ParseBitRate(value);
      if (!v) {
        return fail("--bitrate takes bits a second from 100k to 1000M (e.g. 10M), not \"" + value +
                    "\"");
      }
      o.bitsPerSecond = *v;
    } else if (arg == "--wav") {
      if (value.empty()) return fail("--wav is empty");
      o.wavPath = value;
    } else if (arg == "--marks") {
      auto v = ParseFinite(value);
      // Zero in marksSeconds means no marks, so the lower bound also keeps a given period distinct
      // from that.
      if (!v || *v < 0.5 || *v > 60) {
        return fail("--marks takes seconds from 0.5 to 60, not \"" + value + "\"");
      }
      o.marksSeconds = *v;
    } else if (arg == "--clock-offset") {
      auto v = ParseFinite(value);
      if (!v || *v <= -50 || *v > 100) {
        return fail("--clock-offset takes a percentage above -50 and at most 100, not \"" + value +
                    "\"");
      }
      o.clockOffsetPercent = *v;
    } else if (arg == "--multicast" || arg == "--dnssd-interface") {
      // Interface names are at most IFNAMSIZ - 1 (15) bytes.
      if (value.empty() || value.size() > 15 || value.find('/') != std::string::npos) {
        return fail(arg + " takes an interface name, not \"" + value + "\"");
      }
      (arg == "--multicast" ? o.multicastInterface : o.dnssdInterface) = value;
    } else if (arg == "--multicast-interval") {
      auto v = ParseInteger<uint32_t>(value);
      if (!v || *v == 0 || *v > 3600000) {
        return fail("--multicast-interval takes 1..3600000 milliseconds, not \"" + value + "\"");
      }
      // 250 ms is stored as 0.25 s. The flag is needed because an explicit 1000 looks the same as
      // the default.
      o.multicastIntervalSeconds = *v / 1000.0;
      intervalGiven = true;
    }
  }
  // getopt_long leaves words that aren't options from optind on, so the first leftover is the one
  // named.
  if (optind < argc) return fail("unexpected argument " + std::string(argv[optind]));

  if (noHello && basicHello) return fail("--no-hello and --basic-hello exclude each other");
  if (faults > 1) {
    return fail("choose one of --overlong-header, --close-mid-message and --garbage");
  }
  if (v4Only && v6Only) {
    return fail("--multicast-v4-only and --multicast-v6-only exclude each other");
  }
  if ((v4Only || v6Only || intervalGiven) && o.multicastInterface.empty()) {
    return fail(
        "--multicast-v4-only, --multicast-v6-only and --multicast-interval need --multicast");
  }
  if (!o.dnssdInterface.empty() && !o.dnssd) return fail("--dnssd-interface needs --dnssd");
  // A rate above zero shows that --bitrate was given, as ParseBitRate accepts nothing under 100k.
  if (o.bitsPerSecond > 0 && o.video != VideoSourceKind::kH264) {
    return fail("--bitrate needs --video h264 (the encoded pattern)");
  }
  if (!o.wavPath.empty() && !o.audio) return fail("--wav and --no-audio exclude each other");
  // Each "only" switch turns off the other family. The check above has ruled out both being off.
  o.multicastIpv4 = !v6Only;
  o.multicastIpv6 = !v4Only;
  o.hello = noHello ? HelloStyle::kNone : basicHello ? HelloStyle::kBasicHello : HelloStyle::kHello;
  // A given id is used unchanged, without the bit DeriveId sets in byte 15, so --id can name any
  // 16 bytes.
  o.id = id ? *id : DeriveId(o.name);
  return ParsedOptions{std::move(o), {}};
}

// The defaults and limits are repeated here by hand, so a change to PhoneOptions, kOptions or a
// range check needs the same change in this text.
std::string UsageText() {
  return R"(Usage: zelvo-phone [OPTION...]
Plays the phone's side of the link: serves the announcement and the link on TCP,
says Hello, streams on request and prints one JSON object per line.

Identity:
  --id HEX32              phone id, 16 bytes as 32 hex digits (default: from the name)
  --kind N                phone kind, 0..65535 (default 2)
  --name TEXT             phone name, at most 255 bytes (default "Zelvo Test Phone")
Listening:
  --address ADDR          IPv4 or IPv6 address, with %scope if needed (default 127.0.0.1)
  --announce-port N       announcement port, 0 for any (default 4697)
  --link-port N           link port, 0 for any (default 4699)
Link:
  --modes LIST            modes offered in Hello, WxH@FPS,... (default
                          640x480@30,1280x720@30,1920x1080@30)
  --basic-hello           say BasicHello instead of Hello
  --no-stream             never send video
  --seconds S             end after S seconds
Media (sent once a FormatRequest starts streaming):
  --video h264|placeholder|FILE
                          an H.264 test pattern (default), 12-byte stand-ins, or
                          the H.264 video of FILE (Annex B, MP4, ...; ./h264 for a
                          file of that name), looped; the phone then offers the
                          file's size and frame rate unless --modes says otherwise
  --bitrate RATE          instead of the test pattern, a busy moving scene held to
                          RATE bits a second (100k to 1000M, e.g. 10M), as a phone's
                          camera streams it
  --no-audio              send no sound
  --wav FILE              sound from a 48 kHz mono 16-bit WAV file, looped
                          (default: a 440 Hz tone), as 20 ms Opus packets
  --clock-offset PERCENT  run the media clock this much fast (negative: slow)
  --marks S               every S seconds one white frame and, from the same
                          instant, 100 ms of a 1 kHz tone; silence otherwise
                          (for measuring lip sync; test pattern only)
  --pairs                 send the frames two at a time, each odd one right after
                          the even one before it, as some phones' cameras deliver
                          them (the frame rate stays the mode's)
Announcing:
  --multicast IFNAME      send the announcement to 239.255.188.58 and
                          ff02::2:d644, port 4698, from this interface
  --multicast-interval MS time between announcements (default 1000)
  --multicast-v4-only     only the IPv4 group
  --multicast-v6-only     only the IPv6 group
  --dnssd                 register "_zelvowebcam._tcp" with Avahi, named by the id
  --dnssd-interface IFNAME  register on this interface only
Faults:
  --no-hello              never say hello
  --overlong-header N     after the opening, send a type-8 header announcing N bytes
  --close-mid-message     after the opening, send half a message and close
  --garbage               after the opening, send a burst of random bytes
  --stall-after N         send nothing after N messages on a link; keep it open
  --goodbye-after S       send Goodbye S seconds into each link; keep it open
Commands on standard input, one per line:
  control N VALUE [COUNT] | relay a|b|c|d V1 V2 V3 V4 | goodbye | close | quit

  -h, --help              print this help and exit
  -V, --version           print the version and exit

Exit status: 0 after a clean end (--seconds, quit, SIGTERM), 1 when it cannot
listen or fails at run time, 2 for an option it refuses or a --video or --wav
file it cannot use (one line on standard error). See zelvo-phone(1).
)";
}

}  // namespace zelvo::phone
