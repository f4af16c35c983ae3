// Tells the service manager (systemd) how a service stands, for units of
// Type=notify: the datagram protocol of $NOTIFY_SOCKET. Without that variable
// (not started by systemd) nothing is sent. Any thread.
#pragma once

#include <string_view>

namespace zelvo::platform {

// Sends `state` ("READY=1", "STOPPING=1", ...); true when it was sent or no
// service manager listens.
bool NotifyServiceManager(std::string_view state);

}  // namespace zelvo::platform
