#include "platform/DnsSdLibrary.h"

#include <atomic>
#include <memory>
#include <new>

#include "platform/ModuleHold.h"
#include "platform/windows/SystemAddress.h"
#include "platform/windows/SystemLibrary.h"
// ws2tcpip.h names GetAddrInfo as a macro for getaddrinfo; ours is a plain name.
#undef GetAddrInfo

namespace zelvo::platform::dnssd {

// The library's functions and replies use the stdcall convention; the
// engine's replies are plain functions. Each handle given out is one of
// these: the library's own handle and the reply to pass its answers on to.
struct Operation {
  void* ref = nullptr;  // the library's DNSServiceRef
  // One of these three is set, by the function that starts the operation; the matching stdcall
  // reply calls it without a null check, so the pair must stay in step.
  BrowseReply browse = nullptr;
  ResolveReply resolve = nullptr;
  AddrInfoReply addrInfo = nullptr;
  void* context = nullptr;
};

namespace {

constexpr const wchar_t* kLibraryName = L"dnssd.dll";

using LibraryBrowseReply = void(__stdcall*)(void* ref, Flags flags, uint32_t interfaceIndex,
                                            Error error, const char* serviceName,
                                            const char* regtype, const char* replyDomain,
                                            void* context);
using LibraryResolveReply = void(__stdcall*)(void* ref, Flags flags, uint32_t interfaceIndex,
                                             Error error, const char* fullName,
                                             const char* hostTarget, uint16_t port,
                                             uint16_t txtLength, const unsigned char* txtRecord,
                                             void* context);
using LibraryAddrInfoReply = void(__stdcall*)(void* ref, Flags flags, uint32_t interfaceIndex,
                                              Error error, const char* hostName,
                                              const sockaddr* address, uint32_t ttl, void* context);
using BrowseFunction = Error(__stdcall*)(void**, Flags, uint32_t, const char*, const char*,
                                         LibraryBrowseReply, void*);
using ResolveFunction = Error(__stdcall*)(void**, Flags, uint32_t, const char*, const char*,
                                          const char*, LibraryResolveReply, void*);
using GetAddrInfoFunction = Error(__stdcall*)(void**, Flags, uint32_t, uint32_t, const char*,
                                              LibraryAddrInfoReply, void*);
using RefSockFDFunction = SOCKET(__stdcall*)(void*);
using ProcessResultFunction = Error(__stdcall*)(void*);
using RefDeallocateFunction = void(__stdcall*)(void*);

// Indexes both kFunctionNames and gFunctions, so a new entry goes before kCount, with its name at
// the same position in the name table.
enum Function {
  kBrowse,
  kResolve,
  kGetAddrInfo,
  kRefSockFD,
  kProcessResult,
  kRefDeallocate,
  kCount
};
constexpr const char* kFunctionNames[kCount] = {
    "DNSServiceBrowse",    "DNSServiceResolve",       "DNSServiceGetAddrInfo",
    "DNSServiceRefSockFD", "DNSServiceProcessResult", "DNSServiceRefDeallocate"};

// A function slot: not looked up yet, looked up and missing, or its address.
constexpr uintptr_t kNotLookedUp = 0;
// No function starts at address 1, so this value can mark a failed look-up and save asking
// GetProcAddress again at each call.
constexpr uintptr_t kMissing = 1;

// The open library and what has been looked up in it. Acquire/release: a
// function address read by one thread was stored by the one that looked it
// up in the library that was then open.
std::atomic<HMODULE> gLibrary{nullptr};
std::atomic<uintptr_t> gFunctions[kCount];
std::atomic<bool> gOpened{false};

// `F` has to match the signature and calling convention of `which`, since the cast from the stored
// address checks neither. Null means that no library is open or that it lacks the function; either
// is remembered as kMissing until Open or Close resets the slots.
template <typename F>
F Lookup(Function which) {
  uintptr_t found = gFunctions[which].load(std::memory_order_acquire);
  if (found == kNotLookedUp) {
    HMODULE library = gLibrary.load(std::memory_order_acquire);
    FARPROC address = library != nullptr ? GetProcAddress(library, kFunctionNames[which]) : nullptr;
    found = address != nullptr ? reinterpret_cast<uintptr_t>(address) : kMissing;
    gFunctions[which].store(found, std::memory_order_release);
  }
  return found == kMissing ? nullptr : reinterpret_cast<F>(found);
}

void Close() {
  // The exchange hands the library to one caller, so it is freed once however often Close runs.
  // The slots are cleared before FreeLibrary, so that they hold no address inside an unloaded
  // library.
  HMODULE library = gLibrary.exchange(nullptr, std::memory_order_acq_rel);
  for (auto& f : gFunctions) f.store(kNotLookedUp, std::memory_order_relaxed);
  if (library != nullptr) FreeLibrary(library);
}

void Open(HMODULE library) {
  // A look-up made while no library was open has left kMissing behind; without this reset the
  // function would stay missing in the library opened now.
  for (auto& f : gFunctions) f.store(kNotLookedUp, std::memory_order_relaxed);
  gLibrary.store(library, std::memory_order_release);
}

// Frees the library when the engine library is unloaded (at process exit
// the system does).
struct CloseAtUnload {
  ~CloseAtUnload() {
    if (!ProcessEnding()) Close();
  }
} gCloseAtUnload;

void __stdcall BrowseAnswered(void*, Flags flags, uint32_t interfaceIndex, Error error,
                              const char* serviceName, const char* regtype, const char* replyDomain,
                              void* context) {
  // The context is the Operation that Browse gave to the library. The callback gets it in place of
  // the library's own handle, because it is the handle the caller holds.
  auto* op = static_cast<Operation*>(context);
  op->browse(op, flags, interfaceIndex, error, serviceName, regtype, replyDomain, op->context);
}

void __stdcall ResolveAnswered(void*, Flags flags, uint32_t interfaceIndex, Error error,
                               const char* fullName, const char* hostTarget, uint16_t port,
                               uint16_t txtLength, const unsigned char* txtRecord, void* context) {
  auto* op = static_cast<Operation*>(context);
  op->resolve(op, flags, interfaceIndex, error, fullName, hostTarget, port, txtLength, txtRecord,
              op->context);
}

void __stdcall AddrInfoAnswered(void*, Flags flags, uint32_t interfaceIndex, Error error,
                                const char* hostName, const sockaddr* address, uint32_t ttl,
                                void* context) {
  auto* op = static_cast<Operation*>(context);
  op->addrInfo(op, flags, interfaceIndex, error, hostName,
               reinterpret_cast<const SocketAddress*>(address), ttl, op->context);
}

// Runs `start` with a new operation; on success the operation is the handle.
template <typename Start>
Error Begin(ServiceRef* ref, std::unique_ptr<Operation> op, Start start) {
  if (!op) return kNoMemory;
  // The library gets the Operation's address as context before the handle is given out; release()
  // keeps that address, so later replies still find it. When the start fails, the Operation is
  // deleted here and `*ref` keeps its old value.
  Error e = start(op.get());
  if (e != kNoError) return e;
  *ref = op.release();
  return kNoError;
}

// Bonjour's call runs every reply that waits on the handle's socket; one
// more that comes in within a few milliseconds is taken with it.
constexpr int kDrainWaitMs = 3;
// Bounds one ProcessResult while replies keep coming: the first call and at most 63 more, so about
// 63 * 3 = 189 ms of waiting besides the time the replies take.
constexpr int kDrainRounds = 64;

}  // namespace

Error Browse(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, const char* regtype,
             const char* domain, BrowseReply callback, void* context) {
  auto f = Lookup<BrowseFunction>(kBrowse);
  if (f == nullptr) return kServiceNotRunning;
  std::unique_ptr<Operation> op(new (std::nothrow) Operation);
  if (op) {
    op->browse = callback;
    op->context = context;
  }
  return Begin(ref, std::move(op), [&](Operation* o) {
    return f(&o->ref, flags, interfaceIndex, regtype, domain, BrowseAnswered, o);
  });
}

Error Resolve(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, const char* name,
              const char* regtype, const char* domain, ResolveReply callback, void* context) {
  auto f = Lookup<ResolveFunction>(kResolve);
  if (f == nullptr) return kServiceNotRunning;
  std::unique_ptr<Operation> op(new (std::nothrow) Operation);
  if (op) {
    op->resolve = callback;
    op->context = context;
  }
  return Begin(ref, std::move(op), [&](Operation* o) {
    return f(&o->ref, flags, interfaceIndex, name, regtype, domain, ResolveAnswered, o);
  });
}

Error GetAddrInfo(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, uint32_t protocol,
                  const char* hostName, AddrInfoReply callback, void* context) {
  auto f = Lookup<GetAddrInfoFunction>(kGetAddrInfo);
  if (f == nullptr) return kServiceNotRunning;
  std::unique_ptr<Operation> op(new (std::nothrow) Operation);
  if (op) {
    op->addrInfo = callback;
    op->context = context;
  }
  return Begin(ref, std::move(op), [&](Operation* o) {
    return f(&o->ref, flags, interfaceIndex, protocol, hostName, AddrInfoAnswered, o);
  });
}

int RefSockFD(ServiceRef ref) {
  auto f = Lookup<RefSockFDFunction>(kRefSockFD);
  if (ref == nullptr || f == nullptr) return -1;
  return FromSocket(f(ref->ref));
}

Error ProcessResult(ServiceRef ref) {
  auto f = Lookup<ProcessResultFunction>(kProcessResult);
  if (ref == nullptr || f == nullptr) return kServiceNotRunning;
  // The first call blocks until there is something to read, so a caller that must not block waits
  // on the socket first. `ref` is used again after the replies have run, so a reply must not
  // deallocate its own handle.
  Error result = f(ref->ref);
  for (int i = 1; i < kDrainRounds && result == kNoError; ++i) {
    if (WaitReadable(RefSockFD(ref), kDrainWaitMs) != 1) break;
    result = f(ref->ref);
  }
  return result;
}

void RefDeallocate(ServiceRef ref) {
  if (ref == nullptr) return;
  // The library ends the operation first, because until then it still holds the Operation as
  // context. The Operation is deleted even when no library is open.
  if (auto f = Lookup<RefDeallocateFunction>(kRefDeallocate)) f(ref->ref);
  delete ref;
}

int WaitReadable(int fd, int timeoutMs) {
  if (fd < 0) return -1;
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(ToSocket(fd), &ready);
  // 1500 ms becomes 1 s and 500000 us. A negative time-out passes null instead and select waits
  // without limit; 0 just polls. Winsock ignores select's first argument.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int r = select(0, &ready, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
  return r > 0 ? 1 : r == 0 ? 0 : -1;
}

void OpenLibrary() {
  if (gOpened.exchange(true, std::memory_order_acq_rel)) return;
  // From the system folder, where the DNS-SD service installs it.
  Open(LoadSystemLibrary(kLibraryName));
}

bool LibraryLoaded() {
  return gLibrary.load(std::memory_order_acquire) != nullptr;
}

void ReplaceLibraryForTests(const char* fileName) {
  // Marked as opened, so that a later OpenLibrary does not load the real DLL over the replacement;
  // a null name leaves no library open. Handles from the old library must be gone by now, since
  // their `ref` belongs to it.
  gOpened.store(true, std::memory_order_release);
  Close();
  Open(fileName != nullptr ? LoadLibraryA(fileName) : nullptr);
}

}  // namespace zelvo::platform::dnssd
