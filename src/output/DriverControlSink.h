// Where the camera output passes on what the camera driver reports about its
// control value and switch. The engine forwards both to the phone.
#pragma once

#include <cstdint>

namespace zelvo::output {

class DriverControlSink {
 public:
  virtual ~DriverControlSink() = default;
  // Both run on the frame pump thread, when the reported value changes.
  virtual void ControlValueChanged(int32_t value) = 0;
  virtual void ControlSwitchChanged(bool value) = 0;
};

}  // namespace zelvo::output
