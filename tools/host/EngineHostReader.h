// What the doctor learns of the engine host (the daemon, zelvo-host
// --daemon): whether one runs, its engines and the phones each lists. The
// doctor reads it through this interface so that it does not care how: from
// outside, over the session bus (BusHostReader); inside the daemon, from the
// cameras it shows (ReportedHost).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::host {

struct HostPhone {
  std::string key, name;
  bool connected = false;  // this engine's link to it is live
};

struct HostEngine {
  int32_t index = 0;
  bool opened = false;            // EOpen was called for it
  bool uninitialised = false;     // EUninitialize ran
  std::optional<int32_t> status;  // the status the engine reported last
  std::vector<HostPhone> phones;  // its phone list, as published last
};

struct HostReport {
  bool running = false;
  std::string absence;  // when not running: why no host was reached, one line
  std::vector<HostEngine> engines;
};

// Reads the host's state once. Called on the doctor's thread; an
// implementation must answer within a few seconds.
class EngineHostReader {
 public:
  virtual ~EngineHostReader() = default;
  virtual HostReport Read() = 0;
};

// A report taken already: the daemon's own, handed to the doctor's thread.
class ReportedHost : public EngineHostReader {
 public:
  explicit ReportedHost(HostReport report) : report_(std::move(report)) {}
  HostReport Read() override { return report_; }

 private:
  const HostReport report_;
};

}  // namespace zelvo::host
