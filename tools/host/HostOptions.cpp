/*
 * Reads the program's command line into a HostOptions and builds the help text. ParseHostOptions
 * lets getopt_long walk the arguments, checks each value as it arrives and stops at the first
 * mistake with a message in `error`. Rules that involve several options are tested after the walk,
 * so the order on the command line doesn't matter for them. HostUsage repeats option names, limits
 * and defaults by hand, so a change to the parser usually needs one there as well.
 */
#include "HostOptions.h"

#include <getopt.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "AllowedPhones.h"
#include "TextNumbers.h"

namespace zelvo::host {

namespace {

// Larger surfaces are refused by the graphics layer anyway; this keeps the
// mistake on the command line.
constexpr int64_t kMaxPreviewSide = 8192;
// The engines EInitialize builds at most.
constexpr int64_t kMaxEngines = 4;

// "640x360" (or "640X360").
bool ParseSize(std::string_view text, uint32_t* width, uint32_t* height) {
  // For "640x360" the separator is at index 3, giving "640" and "360". A separator at either end
  // leaves an empty part, which is passed to ParseInteger like any other text.
  size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return false;
  int64_t w = 0, h = 0;
  // Both sides are read into locals first, so a bad height can't leave a new width beside the old
  // height.
  if (!ParseInteger(text.substr(0, x), 1, kMaxPreviewSide, &w) ||
      !ParseInteger(text.substr(x + 1), 1, kMaxPreviewSide, &h)) {
    return false;
  }
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return true;
}

}  // namespace

// Fills `options` in place as it goes, so after a false return it may hold the options read before
// the mistake. When an option with a value is repeated, the last one counts. --help and --version
// don't end the scan: a bad option after them still fails.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
  // Remembers that --preview-size appeared, which the stored width and height can't tell, since
  // they may just as well be the defaults.
  bool sizeGiven = false;
  // Both "--name value" and "--name=value", read with getopt_long.
  enum Id {
    // The ids of --help and --version equal their short letters, so -h and --help reach the same
    // case. Long-only options start at 256, above any character, and so can't collide with a
    // letter or with the ':' and '?' that getopt_long returns for errors.
    kHelp = 'h',
    kVersion = 'V',
    kJson = 256,
    kDaemon,
    kDoctor,
    kAllow,
    kSend,
    kListen,
    kNoStdin,
    kLib,
    kEngines,
    kOpen,
    kSeconds,
    kPreview,
    kPreviewSize,
  };
  // The all-zero row ends the table for getopt_long and for the name search below, so it must stay
  // last. A new option needs an id, a row here, a case in the switch and a line in HostUsage.
  static const option kOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {"json", no_argument, nullptr, kJson},
      {"daemon", no_argument, nullptr, kDaemon},
      {"doctor", no_argument, nullptr, kDoctor},
      {"allow", required_argument, nullptr, kAllow},
      {"send", required_argument, nullptr, kSend},
      {"listen", required_argument, nullptr, kListen},
      {"no-stdin", no_argument, nullptr, kNoStdin},
      {"lib", required_argument, nullptr, kLib},
      {"engines", required_argument, nullptr, kEngines},
      {"open", required_argument, nullptr, kOpen},
      {"seconds", required_argument, nullptr, kSeconds},
      {"preview", required_argument, nullptr, kPreview},
      {"preview-size", required_argument, nullptr, kPreviewSize},
      {nullptr, 0, nullptr, 0},
  };
  // The scan position is a global of the C library; in glibc, 0 also resets its internal state, so
  // the function can be called more than once in a process.
  optind = 0;  // a fresh scan
  opterr = 0;  // the messages are ours
  for (;;) {
    // The leading ':' makes getopt_long return ':' for a missing value instead of '?', which lets
    // the two mistakes have different messages.
    int c = getopt_long(argc, argv, ":hV", kOptions, nullptr);
    if (c == -1) break;
    // The word getopt_long just read, for the messages.
    const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    // "--engines=9" is cut to "--engines". Without a '=' the search gives npos and the whole word
    // stays.
    const std::string name = word.substr(0, word.find('='));
    if (c == ':') {
      *error = name + " needs a value";
      return false;
    }
    if (c == '?') {
      // getopt_long returns '?' both for an option it doesn't know and for a flag that was given a
      // value. Looking the name up in the table tells them apart: "--json=1" is found and "takes
      // no value", while "--jsno" is unknown.
      bool known = false;
      for (const option* o = kOptions; o->name != nullptr; ++o) {
        known = known || name == std::string("--") + o->name;
      }
      *error = known ? name + " takes no value" : "unknown option " + name + " (see --help)";
      return false;
    }
    // `optarg` is null for options without a value, and a string_view must not be built from a
    // null pointer.
    std::string_view text = optarg != nullptr ? optarg : "";
    int64_t number = 0;
    switch (c) {
      case kHelp:
        options->help = true;
        break;
      case kVersion:
        options->version = true;
        break;
      case kJson:
        options->json = true;
        break;
      case kDaemon:
        options->daemon = true;
        break;
      case kDoctor:
        options->doctor = true;
        break;
      case kAllow: {
        std::vector<std::string> keys;
        // For "a,b" the keys are cut at 0..1 and 2..3, then `at` becomes 4 and the loop ends. The
        // <= matters: it makes an empty piece, as after a trailing comma, go through IsPhoneKey
        // instead of being dropped silently.
        for (size_t at = 0; at <= text.size();) {
          size_t end = std::min(text.find(',', at), text.size());
          std::string_view key = text.substr(at, end - at);
          if (!IsPhoneKey(key)) {
            *error =
                "--allow needs phone keys separated by commas, not \"" + std::string(key) + "\"";
            return false;
          }
          keys.emplace_back(key);
          at = end + 1;
        }
        // Replaces the list of an earlier --allow; the keys of two options are not joined.
        options->allow = keys;
        break;
      }
      case kSend:
        options->send = std::string(text);
        break;
      case kListen:
        // The limit is tested after ParseSeconds has stored the number, so a refused value above
        // 600 may remain in `options`.
        if (!ParseSeconds(text, &options->listenSeconds) || options->listenSeconds > 600) {
          *error =
              "--listen needs a number of seconds from 0 to 600, not \"" + std::string(text) + "\"";
          return false;
        }
        break;
      case kNoStdin:
        options->readStdin = false;
        break;
      case kLib:
        if (text.empty()) {
          *error = "--lib needs a path";
          return false;
        }
        options->libraryPath = std::string(text);
        break;
      case kEngines:
        // The engine builds at most four; a count it would cut or ignore is
        // refused here rather than run as something else.
        if (!ParseInteger(text, 1, kMaxEngines, &number)) {
          *error = "--engines needs a count from 1 to " + std::to_string(kMaxEngines) + ", not \"" +
                   std::string(text) + "\"";
          return false;
        }
        options->engines = static_cast<int32_t>(number);
        break;
      case kOpen:
        // The full signed range is accepted first so that "-1" is told it must be 0 or more, while
        // text that is no integer gets the other message.
        if (!ParseInteger(text, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max(), &number)) {
          *error = "--open needs an integer, not \"" + std::string(text) + "\"";
          return false;
        }
        if (number < 0) {
          *error = "--open needs a count of 0 or more";
          return false;
        }
        options->opens = static_cast<int32_t>(number);
        break;
      case kSeconds: {
        // Parsed into a local, so a bad value leaves `options->seconds` as it was.
        double seconds = 0;
        if (!ParseSeconds(text, &seconds)) {
          *error =
              "--seconds needs a number of seconds of 0 or more, not \"" + std::string(text) + "\"";
          return false;
        }
        options->seconds = seconds;
        break;
      }
      case kPreview:
        // An empty name is refused because an empty `previewPath` stands for "no --preview" in the
        // check after the loop.
        if (text.empty()) {
          *error = "--preview needs a file name";
          return false;
        }
        options->previewPath = std::string(text);
        break;
      case kPreviewSize:
        if (!ParseSize(text, &options->previewWidth, &options->previewHeight)) {
          *error = "--preview-size needs WIDTHxHEIGHT, each 1.." + std::to_string(kMaxPreviewSide) +
                   ", not \"" + std::string(text) + "\"";
          return false;
        }
        sizeGiven = true;
        break;
    }
  }
  // getopt_long by default moves words that are not options to the end of argv, so whatever
  // remains from `optind` on is a stray argument, even if it stood between options.
  if (optind < argc) {
    *error = "unexpected argument " + std::string(argv[optind]) + " (see --help)";
    return false;
  }
  // Each term is 0 or 1, so a sum above 1 means at least two were given. `send` is tested for
  // presence and not for content, so an empty command text counts as well.
  if (int(options->daemon) + int(options->send.has_value()) + int(options->doctor) > 1) {
    *error = "--daemon, --send and --doctor each make a program of their own; give one";
    return false;
  }
  // Waits until the scan is over so that --preview-size may stand before --preview.
  if (sizeGiven && options->previewPath.empty()) {
    *error = "--preview-size needs --preview FILE.png";
    return false;
  }
  return true;
}

// `program` goes into the first line as it is and must not be null; the rest of the text is fixed.
std::string HostUsage(const char* program) {
  std::string usage = "Usage: ";
  usage += program;
  // In this raw string quotes and line breaks stand as typed. A closing parenthesis directly
  // followed by a double quote would end it early, so the help text must not contain that pair.
  usage += R"( [options]

Loads the Zelvo engine library and drives it like the desktop user interface:
EInitialize, SetCallback for every engine, EOpen, then commands read from
stdin; every callback is printed as one line on stdout.

options:
  --lib PATH      the engine library (default: the installed libzelvo-engine.so.1
                  beside the program, else <program folder>/../lib/libengine.so)
  --engines N     engines to build with EInitialize, 1 to 4 (default 1)
  --open K        EOpen calls to make (default: min(N, 4))
  --allow KEYS    engines claim by themselves only the phones of these keys
                  (comma-separated; ESetPhoneFilter); "select" still takes any
  --json          print one JSON object per line instead of text
  --seconds S     stop by itself after S seconds
  --no-stdin      do not read commands (run for --seconds, or until a signal)
  --preview FILE.png
                  run the preview as a host window would (SetSize, then
                  GetBackBufferNoRef and Render about 60 times a second) and
                  write what the surface shows to FILE.png when the host stops
                  (exit code 1 when there is no surface then); a preview frame
                  line is printed whenever a frame's outcome changes
  --preview-size WxH
                  the surface size for --preview (default 1024x1024)
  --daemon        run without a terminal, as the zelvo-webcam user service does:
                  serve org.zelvo.Webcam1 on the session bus instead of
                  reading stdin; events go to stderr, one line each and only
                  when something changed; a second daemon on the same bus
                  refuses to start, naming the first; exit code 1 when an
                  engine could not be opened (the service manager restarts it)
                  or there is no session bus
  --send TEXT     run one command line against the daemon over the session
                  bus and print "ok" or its answer (exit code 1 with one
                  "error: ..." line when it fails); `watch` prints every change
                  the daemon signals until interrupted, and `format ENGINE WxH`
                  names a format by its size
  --doctor        check what a phone needs to show up here and print one line
                  per check, "ok", "note" or "fix" (exit code 1 with a fix)
  --listen S      how long --doctor listens for phone announcements (default 3)
  -h, --help      print this text
  -V, --version   print the version

commands (one per line on stdin; empty lines and lines starting with # are skipped):
  select ENGINE KEY       ESelectPhone: connect ENGINE to the phone with this key
  button ENGINE CONTROL VALUE
                          ButtonEvent: send a camera control (2..11)
  focus ENGINE X Y        EFocus: send a focus point
  format ENGINE INDEX     ESetVideoFormat: 1..8 fixed modes, anything else automatic
  active ENGINE           ESetActiveIdx: the engine that feeds the preview
  blank 0|1               ESetBlank: blank picture instead of the idle screen
  allow [KEY...]          ESetPhoneFilter: engines claim only these phones by
                          themselves (select still takes any); none: any phone
  refresh                 ERefresh: let DNS-SD browsing restart again
  preview size W H        SetSize
  preview alpha 0|1       SetAlpha
  preview samples N       SetNumDesiredSamples
  preview adapter X Y     SetAdapter
  preview render [FILE]   GetBackBufferNoRef and Render; FILE gets the surface as PPM
  preview destroy         Destroy
  status                  what the engines last reported, the phones and formats
  sleep SECONDS           wait (callbacks are still printed; not with --send)
  quit                    shut down (as do end of input, --seconds, SIGINT, SIGTERM)

The engine's preview draws with a software graphics layer; the environment
variable ZELVO_GRAPHICS changes what it offers, in words such as "no9ex",
"device=lost", "samples=2,4", "refuse-format=21" or
"monitors=0,0,1920,1080/1920,0,1280,1024" (one adapter per monitor).

ENGINE is an index 0..3; other values reach the engine as they are and are ignored by it.
Bad commands print "error: ..." on stderr and are skipped.
)";
  return usage;
}

}  // namespace zelvo::host
