// Runs the device service `zelvo-devices serve` for a test, in fresh runtime
// and settings folders of its own, and reads what it reports. Used from the
// test's thread only; the service is ended when the thread that started it
// exits (so a crashed test leaves none behind).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace zelvo::test {

struct CommandResult {
  int exitCode = -1;  // -1: could not be started, or ended by a signal
  std::string out, err;
};

// A piece of a program's standard output as one read took it, and when
// (steady_clock, in nanoseconds).
struct OutputPiece {
  int64_t atNs = 0;
  size_t bytes = 0;
};

// Runs `program` with `args` to its end, capturing both outputs; with
// `pieces`, also noting when each piece of standard output came.
CommandResult RunProgram(const std::string& program, const std::vector<std::string>& args);
CommandResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::vector<OutputPiece>* pieces);

// A line of "name value name value ...", as `grab` and `record` print, by
// name; empty when the line is not one such line ending in its newline.
std::map<std::string, std::string> NamedValues(const std::string& line);

class DeviceService {
 public:
  // Points XDG_RUNTIME_DIR and XDG_CONFIG_HOME at fresh folders (restored by
  // the destructor), starts `zelvo-devices serve --events <file> options...`
  // (without --events when ZELVO_DEVICES_NO_EVENTS is set: benchmarks)
  // (with an empty --v4l2-root unless the options name one) and waits until
  // it has published its devices. Check Ready().
  explicit DeviceService(const std::vector<std::string>& options = {});
  // The same with the service program `program` (another build's, for a
  // benchmark that runs two side by side) instead of this build's.
  DeviceService(const std::vector<std::string>& options, std::string program);
  // Stops the service (SIGTERM, waiting for it) and restores the variables.
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // The path of the service program in this build, or what
  // ZELVO_DEVICES_PROGRAM names (benchmarks that compare two builds).
  static std::string Program();

  // True once the directory is published; otherwise Failure() says why.
  bool Ready() const { return ready_; }
  const std::string& Failure() const { return failure_; }
  const TestEnvironment& Environment() const { return environment_; }
  // The running service's process id, -1 when none runs.
  pid_t Pid() const { return pid_; }
  // <runtime>/zelvo-webcam/capture-devices
  std::string DirectoryFile() const;

  // Every complete line of the events file so far, parsed, in order.
  std::vector<nlohmann::json> Events() const;
  // Re-reads the events until `done` holds for them, for at most 30 s.
  // True when it did.
  bool WaitForEvents(const std::function<bool(const std::vector<nlohmann::json>&)>& done) const;

  // What the service has written to its standard error so far (kept in a
  // file, and shown after a test that failed).
  std::string ErrorOutput() const;

  // `zelvo-devices args...` against this service.
  CommandResult Run(const std::vector<std::string>& args) const;
  // `status --json`, parsed; null when the command failed.
  nlohmann::json Status() const;

  // Sends `signal` (SIGTERM unless told) and waits; a stopped service is
  // continued so that it can end. The service's exit code, -1 when it ended
  // by a signal or had to be killed; later calls give the same.
  int Stop(int signal = SIGTERM);
  // Sends `signal` (SIGSTOP, SIGCONT, ...) to the running service without waiting.
  void Signal(int signal) const;
  // After Stop: starts a new service in the same folders with `options`, as
  // a service manager restarting it would (a directory left behind by a
  // killed service is removed first). Check Ready().
  void Start(const std::vector<std::string>& options = {});

 private:
  // Starts `zelvo-devices serve` and waits for its directory; sets ready_ or failure_.
  void Launch(const std::vector<std::string>& options);

  TestEnvironment environment_;  // first in, last out: the service runs inside it
  std::string program_;
  std::string eventsFile_;
  std::string errorFile_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace zelvo::test
