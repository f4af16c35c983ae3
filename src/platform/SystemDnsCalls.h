// What each half of the platform layer (linux/, windows/) gives the loader
// of the system's DNS service (SystemDnsService.cpp, shared by both): the
// system's library opened, and the four request functions on top of it.
// Only the halves and the loader include this.
#pragma once

#include "platform/SystemDnsService.h"

namespace zelvo::platform::sysdns::calls {

// Opens the system's library (which then stays open) and looks up its
// functions. Called under the loader's lock, again after a failure, never
// after a success: what it fills is complete before any request function runs.
bool OpenLibrary();

// The request functions of Functions, as the header describes them.
uint32_t Browse(const BrowseRequest* request, Cancel* cancel);
uint32_t BrowseCancel(Cancel* cancel);
uint32_t Resolve(const ResolveRequest* request, Cancel* cancel);
uint32_t ResolveCancel(Cancel* cancel);

}  // namespace zelvo::platform::sysdns::calls
