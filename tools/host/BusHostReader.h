// The engine host's state as a separate program sees it: the Camera objects
// of org.zelvo.Webcam1 on the session bus (their Status and Phones). The
// service is bus-activatable, and the doctor only looks: it asks whether the
// name has an owner first and starts nothing.
#pragma once

#include "EngineHostReader.h"

namespace zelvo::host {

class BusHostReader : public EngineHostReader {
 public:
  // Connects to the session bus for the one read. Blocks for at most a few
  // seconds; any thread.
  HostReport Read() override;
};

}  // namespace zelvo::host
