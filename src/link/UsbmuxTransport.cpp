#include "link/UsbmuxTransport.h"

namespace zelvo::link {

// usbmuxd is not reached yet from this library: every connection attempt
// fails, and the caller falls back to Wi-Fi.
std::shared_ptr<Transport> ConnectUsbmuxDevice(LinkListener*, uint32_t, const PhoneId&) {
  return nullptr;
}

}  // namespace zelvo::link
