// The command line of zelvo-host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::host {

struct HostOptions {
  std::string
      libraryPath;      // empty: the installed library beside the program, else ../lib/libengine.so
  int32_t engines = 1;  // --engines, 1..4: passed to EInitialize
  std::optional<int32_t> opens;  // EOpen calls; unset: min(engines, 4)
  // --allow KEY,KEY...: ESetPhoneFilter before the engines are built; unset:
  // engines claim any phone (the daemon: the phones its AllowedPhones kept).
  std::optional<std::vector<std::string>> allow;
  bool json = false;              // one JSON object per line instead of text
  std::optional<double> seconds;  // stop by itself after this many seconds
  bool readStdin = true;          // false with --no-stdin
  bool help = false;              // --help: print usage and exit
  bool version = false;           // --version: print the version and exit
  // --daemon: no terminal; the engines are served on the session bus, events
  // go to stderr, and a line is printed only when something changed.
  bool daemon = false;
  std::optional<std::string> send;  // --send TEXT: run one command against the daemon
  bool doctor = false;              // --doctor: check the set-up and say what to fix
  double listenSeconds = 3;         // --listen: how long --doctor listens for phones
  // --preview: run the preview's render loop and write the surface here at the end.
  std::string previewPath;
  uint32_t previewWidth = 1024;  // --preview-size; the preview's own initial size
  uint32_t previewHeight = 1024;
};

// Parses argv; false with a one-line `error` for an unknown option or a bad
// value. Runs on the main thread before anything else.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);

// The text --help prints.
std::string HostUsage(const char* program);

}  // namespace zelvo::host
