// The DNS-SD client library, libdns_sd.so.1 (mDNSResponder's, or Avahi's
// compatibility library): opened by OpenLibrary when engine 0 is built
// (inside EInitialize), closed when the engine library is unloaded, each
// function looked up by name on first use and kept. A missing library or function fails without
// effect: RefSockFD gives -1, RefDeallocate does nothing, the others give kServiceNotRunning.
//
// Avahi's library has no DNSServiceGetAddrInfo. GetAddrInfo then runs two
// DNSServiceQueryRecord calls (A and AAAA records) behind one handle whose
// descriptor becomes readable when either query has an answer, and which
// ProcessResult and RefDeallocate treat as one.
//
// The calls follow the library's rules: a handle is used by one thread at a
// time, and its replies run on that thread inside ProcessResult.
#pragma once

#include <cstdint>

#include "platform/SocketAddress.h"

namespace zelvo::platform::dnssd {

struct Operation;  // opaque: the library's own handle, or a GetAddrInfo made here
using ServiceRef = Operation*;
using Flags = uint32_t;
using Error = int32_t;

inline constexpr Error kNoError = 0;
inline constexpr Error kUnknown = -65537;
inline constexpr Error kNoMemory = -65539;
inline constexpr Error kServiceNotRunning = -65563;

inline constexpr Flags kFlagsAdd = 0x2;
// GetAddrInfo protocols; 0 asks for both.
inline constexpr uint32_t kProtocolIPv4 = 0x01;
inline constexpr uint32_t kProtocolIPv6 = 0x02;

// The library's reply types; `port` is in network byte order.
using BrowseReply = void (*)(ServiceRef ref, Flags flags, uint32_t interfaceIndex, Error error,
                             const char* serviceName, const char* regtype, const char* replyDomain,
                             void* context);
using ResolveReply = void (*)(ServiceRef ref, Flags flags, uint32_t interfaceIndex, Error error,
                              const char* fullName, const char* hostTarget, uint16_t port,
                              uint16_t txtLength, const unsigned char* txtRecord, void* context);
// `address`: IPv4 or IPv6 with port 0; an IPv6 link-local address carries
// its interface as scope.
using AddrInfoReply = void (*)(ServiceRef ref, Flags flags, uint32_t interfaceIndex, Error error,
                               const char* hostName, const SocketAddress* address, uint32_t ttl,
                               void* context);

Error Browse(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, const char* regtype,
             const char* domain, BrowseReply callback, void* context);
Error Resolve(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, const char* name,
              const char* regtype, const char* domain, ResolveReply callback, void* context);
Error GetAddrInfo(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, uint32_t protocol,
                  const char* hostName, AddrInfoReply callback, void* context);
// The descriptor that becomes readable when a reply waits; -1 when none.
int RefSockFD(ServiceRef ref);
// Runs the replies that wait, on the calling thread, including those that
// come in within a few milliseconds of each other. No reply may deallocate
// its own handle.
Error ProcessResult(ServiceRef ref);
// Ends the operation; no reply of it runs afterwards.
void RefDeallocate(ServiceRef ref);

// Waits up to `timeoutMs` for `fd` to become readable: 1 readable, 0 not in
// time, -1 failure (a negative fd included).
int WaitReadable(int fd, int timeoutMs);

// Opens the library (and tells Avahi's not to warn), once per process;
// later calls do nothing. Host thread, while no other engine thread runs.
void OpenLibrary();

// True when the library is open.
bool LibraryLoaded();

// For tests: closes the library and opens `fileName` in its place (null:
// none), forgetting every function looked up. Only while no handle is open
// and no other thread uses the library.
void ReplaceLibraryForTests(const char* fileName);

}  // namespace zelvo::platform::dnssd
