// The simulator's command line: identity, addresses, offered modes and the
// fault switches, checked once at start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::phone {

struct VideoMode {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0;
};

// What the phone says after its announcement on a link.
enum class HelloStyle { kHello, kBasicHello, kNone };

// Where the video payloads come from.
enum class VideoSourceKind { kH264, kPlaceholder, kFile };

// At most one deliberate breach of the framing, right after the opening.
enum class OpeningFault { kNone, kOverlongHeader, kCloseMidMessage, kGarbage };

struct PhoneOptions {
  std::array<uint8_t, 16> id{};
  uint16_t kind = 2;
  std::string name = "Zelvo Test Phone";
  std::string address = "127.0.0.1";
  uint16_t announcePort = 4697;
  uint16_t linkPort = 4699;
  std::vector<VideoMode> modes;
  bool modesGiven = false;  // --modes named them (else a video file offers its own)
  HelloStyle hello = HelloStyle::kHello;
  bool stream = true;
  OpeningFault fault = OpeningFault::kNone;
  uint32_t overlongLength = 0;         // the header's length for kOverlongHeader
  std::optional<uint64_t> stallAfter;  // messages sent before going silent
  std::optional<double> goodbyeAfter;  // seconds into each link
  std::optional<double> seconds;       // run time of the whole program
  // Media.
  VideoSourceKind video = VideoSourceKind::kH264;
  std::string videoPath;      // for kFile
  int64_t bitsPerSecond = 0;  // kH264: 0 the test pattern, else the busy pattern at this rate
  bool audio = true;
  std::string wavPath;            // empty: a 440 Hz tone
  double clockOffsetPercent = 0;  // how much faster the phone's media clock runs
  double marksSeconds = 0;        // 0: none; else the period of the lip-sync marks
  bool pairs = false;             // frames two at a time, the second right after the first
  // Announcing.
  std::string multicastInterface;  // empty: no multicast announcements
  bool multicastIpv4 = true;
  bool multicastIpv6 = true;
  double multicastIntervalSeconds = 1.0;
  bool dnssd = false;
  std::string dnssdInterface;  // empty: every interface
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  std::optional<PhoneOptions> options;  // empty when `error` says why
  std::string error;
};

// `args` excludes the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

// The id used when none is given: a fixed hash of the name, so one name always
// gives the same phone. Never all zero.
std::array<uint8_t, 16> DeriveId(std::string_view name);

// "640x480@30,1280x720@29.97"; an empty text is an empty list.
std::optional<std::vector<VideoMode>> ParseModes(std::string_view text, std::string* error);

}  // namespace zelvo::phone
