// The Windows headers as every file of the Windows half includes them:
// Winsock 2 before windows.h (which would otherwise pull in Winsock 1), and
// no min/max macros. Private to the platform layer.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
