// One session of zelvo-host: builds and opens the engines, registers every
// callback, runs the commands and shuts the engines down again. All of it
// runs on the main thread, the one host thread engine.h asks for; only the
// callbacks run elsewhere (engine threads), and they only print.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "EngineExports.h"
#include "EventWriter.h"
#include "HostCommand.h"
#include "HostOptions.h"

namespace zelvo::host {

class Host {
 public:
  // `stopRequested` is set by the signal handler and polled here. `start` is
  // when the program started: --seconds counts from it.
  Host(const HostOptions& options, const EngineExports& exports, EventWriter& writer,
       const std::atomic<bool>& stopRequested, std::chrono::steady_clock::time_point start);

  // EInitialize, SetCallback, EOpen, the commands, then EUninitialize from
  // the highest engine to 0 and "stopped". Returns when all engines are gone,
  // so the library can be unloaded.
  void Run();

 private:
  // True once a signal arrived, `quit` ran or --seconds ran out.
  bool ShouldStop() const;
  // Milliseconds for the next wait: short, so a signal that landed on an
  // engine thread (the handler only sets a flag) is seen soon.
  int WaitSliceMs() const;
  void ReadCommands();
  void WaitForStop();
  void RunLine(std::string_view line);
  void Execute(const HostCommand& command);
  void Sleep(double seconds);
  void RenderPreview(const std::string& path);
  // False (with an error line) when the library lacks the preview export
  // `name` (`present` false).
  bool HasPreview(bool present, std::string_view name) const;
  void Shutdown();

  const HostOptions& options_;
  const EngineExports& exports_;
  EventWriter& writer_;
  const std::atomic<bool>& stopRequested_;
  const std::chrono::steady_clock::time_point start_;
  const int32_t callbackEngines_;  // engines 0..callbackEngines_-1 get callbacks
  bool quit_ = false;              // main thread only
  bool previewInUse_ = false;      // a preview export ran since the last Destroy; main thread only
};

}  // namespace zelvo::host
