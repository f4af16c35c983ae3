// The devices one service serves: four cameras and four microphones, null
// where --without left them out. Built before any connection thread starts
// and destroyed after the last has ended, so threads use it without a lock.
#pragma once

#include <memory>
#include <vector>

#include "CameraDevice.h"
#include "DeviceSession.h"
#include "MicrophoneDevice.h"

namespace zelvo::devices {

class DeviceOutput;

struct DeviceSet {
  std::unique_ptr<CameraDevice> cameras[kDeviceCount];
  std::unique_ptr<MicrophoneDevice> microphones[kDeviceCount];
  // The outputs publishing them, none for none; set before any connection
  // is served, cleared after the last has ended.
  std::vector<DeviceOutput*> outputs;
};

}  // namespace zelvo::devices
