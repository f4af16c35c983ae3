// The engine host's state as a separate program sees it: the `status` reply
// of the daemon's command socket, read back into a HostReport.
#pragma once

#include <string>

#include "EngineHostReader.h"

namespace zelvo::host {

class SocketHostReader : public EngineHostReader {
 public:
  // Asks the daemon of this user (its socket in the runtime folder).
  HostReport Read() override;
};

// The report for a `status` reply text (HostState::Describe). Pure; for tests.
HostReport ParseStatusReply(const std::string& reply);

}  // namespace zelvo::host
