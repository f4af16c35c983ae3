// A stand-in for the DNS-SD client library "dnssd.dll", which Wine does not
// have: the same exported names and stdcall convention as the real one, each
// operation answering once with fixed data inside DNSServiceProcessResult,
// its descriptor a loopback socket made readable by a datagram to itself.
// FakeDnsSdLive tells how many operations are not yet deallocated.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>

namespace {

using BrowseReply = void(__stdcall*)(void*, uint32_t, uint32_t, int32_t, const char*, const char*,
                                     const char*, void*);
using ResolveReply = void(__stdcall*)(void*, uint32_t, uint32_t, int32_t, const char*, const char*,
                                      uint16_t, uint16_t, const unsigned char*, void*);
using AddrInfoReply = void(__stdcall*)(void*, uint32_t, uint32_t, int32_t, const char*,
                                       const sockaddr*, uint32_t, void*);

enum class Kind { kBrowse, kResolve, kAddrInfo };

struct FakeRef {
  Kind kind;
  void* reply;
  void* context;
  std::string text;  // the service type, instance or host asked for
  SOCKET socket = INVALID_SOCKET;
};

long gLive = 0;

// A socket with one datagram waiting in it.
SOCKET ReadableSocket() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self);
  getsockname(s, reinterpret_cast<sockaddr*>(&self), &length);
  sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
  return s;
}

int32_t Start(void** ref, Kind kind, void* reply, void* context, const char* text) {
  auto* r = new FakeRef{kind, reply, context, text != nullptr ? text : "", ReadableSocket()};
  ++gLive;
  *ref = r;
  return 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) int32_t
    __stdcall DNSServiceBrowse(void** ref, uint32_t, uint32_t, const char* regtype, const char*,
                               BrowseReply reply, void* context) {
  return Start(ref, Kind::kBrowse, reinterpret_cast<void*>(reply), context, regtype);
}

__declspec(dllexport) int32_t
    __stdcall DNSServiceResolve(void** ref, uint32_t, uint32_t, const char* name, const char*,
                                const char*, ResolveReply reply, void* context) {
  return Start(ref, Kind::kResolve, reinterpret_cast<void*>(reply), context, name);
}

__declspec(dllexport) int32_t
    __stdcall DNSServiceGetAddrInfo(void** ref, uint32_t, uint32_t, uint32_t, const char* host,
                                    AddrInfoReply reply, void* context) {
  return Start(ref, Kind::kAddrInfo, reinterpret_cast<void*>(reply), context, host);
}

__declspec(dllexport) SOCKET __stdcall DNSServiceRefSockFD(void* ref) {
  return static_cast<FakeRef*>(ref)->socket;
}

__declspec(dllexport) int32_t __stdcall DNSServiceProcessResult(void* ref) {
  auto* r = static_cast<FakeRef*>(ref);
  char datagram;
  if (recv(r->socket, &datagram, 1, 0) != 1) return -65537;  // nothing waited: one answer only
  switch (r->kind) {
    case Kind::kBrowse:
      reinterpret_cast<BrowseReply>(r->reply)(r, 0x2, 3, 0, "Phone One", r->text.c_str(), "local.",
                                              r->context);
      break;
    case Kind::kResolve: {
      const unsigned char txt[] = {3, 'a', '=', 'b'};
      reinterpret_cast<ResolveReply>(r->reply)(r, 0, 3, 0, r->text.c_str(), "phone.local.",
                                               htons(4699), sizeof txt, txt, r->context);
      break;
    }
    case Kind::kAddrInfo: {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, "fe80::a:2", &a.sin6_addr);
      a.sin6_scope_id = 3;
      reinterpret_cast<AddrInfoReply>(r->reply)(
          r, 0, 3, 0, r->text.c_str(), reinterpret_cast<const sockaddr*>(&a), 120, r->context);
      break;
    }
  }
  return 0;
}

__declspec(dllexport) void __stdcall DNSServiceRefDeallocate(void* ref) {
  auto* r = static_cast<FakeRef*>(ref);
  closesocket(r->socket);
  WSACleanup();
  delete r;
  --gLive;
}

__declspec(dllexport) long FakeDnsSdLive() {
  return gLive;
}

}  // extern "C"
