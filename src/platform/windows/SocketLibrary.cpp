/*
 * Starts and stops Winsock 2.2; zero means started, and each successful start needs its own stop.
 */
#include "platform/SocketLibrary.h"

#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {

int StartSocketLibrary() {
  WSADATA data{};
  return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopSocketLibrary() {
  WSACleanup();
}

}  // namespace zelvo::platform
