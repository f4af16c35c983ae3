// An output of the device service: what publishes the cameras and
// microphones that the engine writes to the computer's media stack, so that
// other programs can read them. The service runs the outputs `serve --output`
// names (by default both, each waiting for its daemon or devices); "none" is
// no output object at all.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelvo::devices {

class DeviceOutput {
 public:
  virtual ~DeviceOutput() = default;

  // "pipewire", ...: the name `--output` takes and `status` reports.
  virtual const char* Name() const = 0;
  // Starts publishing. Called once on the main thread before any connection
  // is served; false with a one-line reason when the output cannot run at all.
  virtual bool Start(std::string* error) = 0;
  // Stops publishing and joins the output's threads. Called once on the main
  // thread after the last connection has ended; safe after a failed Start.
  virtual void Stop() = 0;
  // What the output shows of one camera or microphone, for `status`: an
  // object whose "name" is Name(); null when it shows nothing of it. Any thread.
  virtual nlohmann::json DeviceStatus(bool camera, int index) = 0;
};

}  // namespace zelvo::devices
