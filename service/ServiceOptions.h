// The options of `zelvo-devices serve`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CameraDevice.h"
#include "MicrophoneDevice.h"
#include "outputs/v4l2loopback/LoopbackFormat.h"

namespace zelvo::devices {

enum class OutputKind {
  kPipeWire,      // PipeWire nodes, waiting for a daemon when none answers yet
  kV4l2Loopback,  // v4l2loopback devices, looked for until they exist
};

struct ServiceOptions {
  // No --output: both pipewire and v4l2loopback, each publishing once what it
  // waits for is there (a PipeWire daemon; devices labelled for the cameras).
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

// The environment switch that lets `serve` take the tests' fault options
// (--generation, --refuse-query, --mic-status, --reply-bytes,
// --unopenable-first): "1" turns them on. The tests set it; people never need to.
inline constexpr const char* kTestSwitchesVariable = "ZELVO_DEVICES_TEST_SWITCHES";
bool TestSwitchesEnabled();

// Parses the words after "serve"; nullopt with a one-line `error` on bad usage.
std::optional<ServiceOptions> ParseServiceOptions(const std::vector<std::string>& words,
                                                  std::string* error);

}  // namespace zelvo::devices
