// The options of `zelvo-devices serve`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CameraDevice.h"
#include "LoopbackFormat.h"
#include "MicrophoneDevice.h"

namespace zelvo::devices {

enum class OutputKind {
  kPipeWire,      // PipeWire nodes, waiting for a daemon when none answers yet
  kV4l2Loopback,  // v4l2loopback devices, looked for until they exist
};

struct ServiceOptions {
  // No --output: pipewire when a PipeWire daemon answers, and v4l2loopback
  // when its devices exist; neither is none.
  bool outputAuto = true;
  // --output: these, in the order given, each at most once; empty for
  // "none" (the devices only serve the engine and the service's own readers).
  std::vector<OutputKind> outputs;
  LoopbackFormat v4l2Format;   // --v4l2-format
  std::string v4l2Root = "/";  // --v4l2-root: the folder holding sys/ and dev/
  std::string eventsPath;      // empty: no events file
  CameraSettings camera;       // the same for all four cameras
  MicrophoneSettings microphone;
  bool cameras = true;      // false: --without cameras
  bool microphones = true;  // false: --without microphones
  bool unopenableFirst = false;
  // --node-linger MS: how long a device's PipeWire node stays after its
  // engine went, waiting for one to attach again.
  std::chrono::milliseconds nodeLinger{10000};
};

// Parses the words after "serve"; nullopt with a one-line `error` on bad usage.
std::optional<ServiceOptions> ParseServiceOptions(const std::vector<std::string>& words,
                                                  std::string* error);

}  // namespace zelvo::devices
