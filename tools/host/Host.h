// One session of zelvo-host: builds and opens the engines, registers every
// callback, runs the commands and shuts the engines down again. All of it
// runs on the main thread, the one host thread engine.h asks for; only the
// callbacks run elsewhere (engine threads), and they only print.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "BusService.h"
#include "EngineExports.h"
#include "EventWriter.h"
#include "HostCommand.h"
#include "HostOptions.h"
#include "HostState.h"

namespace zelvo::host {

class Host {
 public:
  // `stopRequested` is set by the signal handler and polled here. `start` is
  // when the program started: --seconds counts from it. `service` is the
  // bus service of --daemon, started already (it owns the name); null
  // otherwise.
  Host(const HostOptions& options, const EngineExports& exports, EventWriter& writer,
       const std::atomic<bool>& stopRequested, std::chrono::steady_clock::time_point start,
       BusService* service = nullptr);

  // EInitialize, SetCallback, EOpen, the commands, then EUninitialize from
  // the highest engine to 0 and "stopped". Returns when all engines are gone,
  // so the library can be unloaded: the exit code, 1 when --preview could not
  // write its picture or a --daemon engine could not be opened, else 0.
  int Run();

 private:
  // True once a signal arrived, `quit` ran or --seconds ran out.
  bool ShouldStop() const;
  // Milliseconds for the next wait: short, so a signal that landed on an
  // engine thread (the handler only sets a flag) is seen soon, and no later
  // than the next preview frame.
  int WaitSliceMs() const;
  // --preview: runs a frame of the render loop when one is due.
  void PreviewTick();
  // One frame as a host window draws it: SetSize first (after a fresh start),
  // then GetBackBufferNoRef and, with a surface, Render. Prints a
  // preview_frame line when the outcome differs from the last frame's.
  void PreviewFrame();
  // At the end: a last frame, then the surface into the --preview file.
  void SavePreview();
  void ReadCommands();
  // --daemon: serves the bus until a stop.
  void ServeBus();
  void WaitForStop();
  // Runs one command line; returns the reply: "ok", the status text, or
  // "error: ..." (also printed on stderr), each line ending in "\n".
  std::string RunLine(std::string_view line);
  void Execute(const HostCommand& command);
  // An error line, and the reply of the command being run.
  void Fail(std::string_view message) const;
  // --daemon: false (with an error line) when an opened engine reported status 3.
  bool EnginesOpened();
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
  BusService* const service_;
  const int32_t callbackEngines_;     // engines 0..callbackEngines_-1 get callbacks
  HostState state_;                   // written by the callbacks too; has its own lock
  mutable std::string commandError_;  // the running command's error; main thread only
  bool quit_ = false;                 // main thread only
  bool previewInUse_ = false;  // a preview export ran since the last Destroy; main thread only
  int exitCode_ = 0;           // main thread only

  // The --preview render loop; main thread only.
  struct FrameOutcome {
    ZelvoHResult backBuffer = 0;
    bool surface = false;
    uint32_t width = 0, height = 0, format = 0;
    std::optional<ZelvoHResult> render;
    bool operator==(const FrameOutcome&) const = default;
  };
  bool previewLoop_ = false;   // --preview given and the exports are there
  bool previewSized_ = false;  // SetSize ran since the preview was (re)made
  std::chrono::steady_clock::time_point nextFrame_{};
  PreviewSurface* surface_ = nullptr;  // handed out by the last frame; valid until the next
  std::optional<FrameOutcome> lastOutcome_;
  uint64_t frames_ = 0;
};

}  // namespace zelvo::host
