// The options of `zelvo-devices serve`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CameraDevice.h"
#include "MicrophoneDevice.h"

namespace zelvo::devices {

enum class OutputChoice {
  kAuto,      // pipewire when a PipeWire daemon answers, else none
  kNone,      // the devices only serve the engine and the service's own readers
  kPipeWire,  // PipeWire nodes, waiting for a daemon when none answers yet
};

struct ServiceOptions {
  OutputChoice output = OutputChoice::kAuto;
  std::string eventsPath;  // empty: no events file
  CameraSettings camera;   // the same for all four cameras
  MicrophoneSettings microphone;
  bool cameras = true;      // false: --without cameras
  bool microphones = true;  // false: --without microphones
  bool unopenableFirst = false;
};

// Parses the words after "serve"; nullopt with a one-line `error` on bad usage.
std::optional<ServiceOptions> ParseServiceOptions(const std::vector<std::string>& words,
                                                  std::string* error);

}  // namespace zelvo::devices
