// A private PipeWire stack for a test: a session D-Bus, pipewire,
// wireplumber and pipewire-pulse, all started in the test's runtime folder
// (XDG_RUNTIME_DIR) with the bus address exported to the test's process, so
// that every reader the test runs (gst-launch-1.0, pw-record, parec) talks
// to this stack and no other. Everything started ends with the object, or
// with the test process. Used from the test's thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/DeviceService.h"

namespace zelvo::test {

class PipeWireStack {
 public:
  // Starts the bus and the daemons in `runtimeDir`. Check Ready().
  explicit PipeWireStack(const std::string& runtimeDir);
  // Stops the daemons and the bus, restores DBUS_SESSION_BUS_ADDRESS.
  ~PipeWireStack();
  PipeWireStack(const PipeWireStack&) = delete;
  PipeWireStack& operator=(const PipeWireStack&) = delete;

  // Whether the programs the stack needs are installed.
  static bool Installed(std::string* missing);

  bool Ready() const { return ready_; }
  const std::string& Failure() const { return failure_; }

  // Ends the three daemons as a crash would (SIGKILL), then starts them
  // again; the bus stays. False (see Failure) when they did not come back.
  bool RestartDaemons();

  // Adds a stand-in sound card: a null audio sink `name` that drives its
  // graph as a card's sink would, made the default sink. False (see
  // Failure) when it did not appear.
  bool AddStandInSoundCard(const std::string& name);

  // `pw-dump`, parsed; an empty array when it failed.
  nlohmann::json Dump() const;
  // The node object of that node.name in Dump(); null when there is none.
  nlohmann::json Node(const std::string& name) const;
  // Waits (at most `timeoutMs`) until that node exists.
  bool WaitForNode(const std::string& name, int timeoutMs = 30000) const;

  // `timeout SECONDS program args...` in the stack's environment: a reader
  // that never ends is stopped (SIGINT, then SIGKILL 5 s later).
  static CommandResult RunFor(int seconds, const std::string& program,
                              const std::vector<std::string>& args,
                              std::vector<OutputPiece>* pieces = nullptr);

 private:
  bool StartDaemons();
  void StopDaemons(int signal);
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
              const std::string& log);
  bool WaitUntil(const std::function<bool()>& done, int timeoutMs) const;

  std::string runtime_;
  std::string oldBus_;
  bool hadBus_ = false;
  pid_t bus_ = -1;
  std::vector<pid_t> daemons_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace zelvo::test
