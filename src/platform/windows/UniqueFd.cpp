/*
 * Closes int descriptors as Winsock sockets, so C runtime file descriptors don't belong here.
 */
#include "platform/UniqueFd.h"

#include "platform/windows/SystemAddress.h"

namespace zelvo::platform {

void CloseFd(int fd) {
  closesocket(ToSocket(fd));
}

}  // namespace zelvo::platform
