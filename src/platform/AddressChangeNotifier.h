// Tells when the computer's network addresses change: an rtnetlink socket
// subscribed to the IPv4 and IPv6 address groups. "Signalled" means a
// notification is waiting on the socket.
#pragma once

#include <memory>

namespace zelvo::platform {

class AddressChangeNotifier {
 public:
  virtual ~AddressChangeNotifier() = default;
  // Asks for the next change. 0 when the request is in place, otherwise an
  // error number (the socket could not be made or bound).
  virtual int Register() = 0;
  // True when a change has been seen since the last Reset. Never waits.
  virtual bool IsSignalled() = 0;
  // Forgets the changes seen so far.
  virtual void Reset() = 0;
};

std::unique_ptr<AddressChangeNotifier> CreateAddressChangeNotifier();

}  // namespace zelvo::platform
