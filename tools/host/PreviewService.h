// The preview the webcam service renders for its bus clients. Each client
// that called OpenPreview holds a ring (PreviewRing) at the size it asked
// for and the read end of a pipe that gets a byte per new frame. The engine
// has one preview, of the active engine: while at least one client holds a
// preview, the service makes the newest client's camera the active engine,
// sizes the engine's preview surface to that client's size, and renders it
// with the preview exports; each new picture goes to every client of that
// camera (scaled to its size when it asked for another), at most 30 a
// second. When the last client closes its pipe or leaves the bus, rendering
// stops and the engine's preview is destroyed. Main thread only.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineExports.h"
#include "EventWriter.h"
#include "PreviewRing.h"
#include "platform/UniqueFd.h"

namespace zelvo::host {

class PreviewService {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the surface is rendered while clients wait, and the fastest
  // frames go out. The engine's hand-off holds two pictures, so a pair that
  // comes a few milliseconds apart waits for two renders; rendering well
  // above the frame rate keeps the preview close behind the camera. A render
  // without a new picture costs little.
  static constexpr Clock::duration kRenderPeriod = std::chrono::microseconds(5000);
  static constexpr Clock::duration kFramePeriod = std::chrono::microseconds(33333);

  // Starts and ends of the rendering are told through `writer`.
  PreviewService(const EngineExports& exports, EventWriter& writer)
      : exports_(exports), writer_(writer) {}
  ~PreviewService();
  PreviewService(const PreviewService&) = delete;
  PreviewService& operator=(const PreviewService&) = delete;

  // Why a client cannot have a preview of this size; empty when it can.
  static std::string SizeProblem(uint32_t width, uint32_t height);

  // True when the library has the preview exports this needs.
  bool Available() const;

  struct Opened {
    platform::UniqueFd frames;  // the ring, read-only
    platform::UniqueFd ready;   // the pipe's read end
    uint32_t stride = 0;
  };
  // A new client `owner` (its unique bus name) of camera `camera`'s preview
  // at width x height. False with a one-line `error`.
  bool Open(uint32_t camera, uint32_t width, uint32_t height, const std::string& owner,
            Opened* opened, std::string* error);
  // Every preview ends (before the engines go).
  void EndAll();
  // Every preview of a client that left the bus ends.
  void OwnerGone(const std::string& owner);

  bool Active() const { return !clients_.empty(); }
  // Descriptors to wait on (the pipes: POLLERR when a client closed its end).
  void AddPollFds(std::vector<pollfd>* fds) const;
  // When Service has a render due; empty while no client waits.
  std::optional<Clock::time_point> NextDue() const;
  // Drops clients whose pipe closed and renders when due.
  void Service(const std::vector<pollfd>& fds, Clock::time_point now);

  // Frames rendered and frames published since the start (for the log and tests).
  uint64_t Renders() const { return renders_; }
  uint64_t Published() const { return published_; }

 private:
  struct Client {
    std::string owner;
    uint32_t camera;
    PreviewRing ring;
    platform::UniqueFd notify;  // the pipe's write end
  };
  // The engine's preview follows the newest client.
  void Follow();
  void Stop();
  void Render(Clock::time_point now);

  const EngineExports& exports_;
  EventWriter& writer_;
  std::vector<std::unique_ptr<Client>> clients_;
  bool started_ = false;  // the engine's preview is in use (Destroy due at the end)
  std::optional<uint32_t> camera_;
  uint32_t width_ = 0, height_ = 0;  // the surface size asked for
  Clock::time_point nextRender_{};
  Clock::time_point nextFrame_{};  // no frame goes out before this
  uint64_t renders_ = 0, published_ = 0;
};

}  // namespace zelvo::host
