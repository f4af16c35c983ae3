// The phone link over a usbmuxd connection to an iPhone's port 4699.
#pragma once

#include <cstdint>
#include <memory>

#include "link/Transport.h"

namespace zelvo::link {

// Worker thread: connects through usbmuxd to the device's link port and, on
// success, starts a transport on that connection reporting to `listener`.
// Null when the connection cannot be made.
std::shared_ptr<Transport> ConnectUsbmuxDevice(LinkListener* listener, uint32_t handle,
                                               const PhoneId& id);

}  // namespace zelvo::link
