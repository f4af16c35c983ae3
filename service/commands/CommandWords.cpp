/*
 * Resolves a device word to its index, trying it as a number first and as an exact friendly name
 * second.
 */
#include "commands/CommandWords.h"

#include "DeviceSession.h"

namespace zelvo::devices {
namespace {

int DeviceIndex(const std::string& text, std::string (*nameOf)(int)) {
  int index = -1;
  // A word that is wholly a number is settled here and not tried as a name.
  if (ParseNumber(text, &index)) return index >= 0 && index < kDeviceCount ? index : -1;
  for (int i = 0; i < kDeviceCount; ++i) {
    if (text == nameOf(i)) return i;
  }
  return -1;
}

}  // namespace

int CameraIndex(const std::string& text) {
  return DeviceIndex(text, CameraName);
}

int MicrophoneIndex(const std::string& text) {
  return DeviceIndex(text, MicrophoneName);
}

}  // namespace zelvo::devices
