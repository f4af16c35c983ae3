#include "platform/DnsSdLibrary.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

namespace zelvo::platform::dnssd {
namespace {

constexpr const char* kLibraryName = "libdns_sd.so.1";
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

using QueryRecordReply = void (*)(ServiceRef ref, Flags flags, uint32_t interfaceIndex, Error error,
                                  const char* fullName, uint16_t rrtype, uint16_t rrclass,
                                  uint16_t rdlength, const void* rdata, uint32_t ttl,
                                  void* context);

using BrowseFunction = Error (*)(ServiceRef*, Flags, uint32_t, const char*, const char*,
                                 BrowseReply, void*);
using ResolveFunction = Error (*)(ServiceRef*, Flags, uint32_t, const char*, const char*,
                                  const char*, ResolveReply, void*);
using GetAddrInfoFunction = Error (*)(ServiceRef*, Flags, uint32_t, uint32_t, const char*,
                                      AddrInfoReply, void*);
using QueryRecordFunction = Error (*)(ServiceRef*, Flags, uint32_t, const char*, uint16_t, uint16_t,
                                      QueryRecordReply, void*);
using RefSockFDFunction = int (*)(ServiceRef);
using ProcessResultFunction = Error (*)(ServiceRef);
using RefDeallocateFunction = void (*)(ServiceRef);

enum Function {
  kBrowse,
  kResolve,
  kGetAddrInfo,
  kQueryRecord,
  kRefSockFD,
  kProcessResult,
  kRefDeallocate,
  kFunctionCount
};
constexpr const char* kFunctionNames[kFunctionCount] = {
    "DNSServiceBrowse",       "DNSServiceResolve",   "DNSServiceGetAddrInfo",
    "DNSServiceQueryRecord",  "DNSServiceRefSockFD", "DNSServiceProcessResult",
    "DNSServiceRefDeallocate"};

// A function slot: not looked up yet, looked up and missing, or its address.
constexpr uintptr_t kNotLookedUp = 0;
constexpr uintptr_t kMissing = 1;

// The open library and what has been looked up in it. Acquire/release: a
// function address read by one thread was stored by the one that looked it
// up in the library that was then open.
std::atomic<void*> gLibrary{nullptr};
std::atomic<uintptr_t> gFunctions[kFunctionCount];

template <typename F>
F Lookup(Function which) {
  uintptr_t found = gFunctions[which].load(std::memory_order_acquire);
  if (found == kNotLookedUp) {
    void* library = gLibrary.load(std::memory_order_acquire);
    void* address = library != nullptr ? dlsym(library, kFunctionNames[which]) : nullptr;
    found = address != nullptr ? reinterpret_cast<uintptr_t>(address) : kMissing;
    gFunctions[which].store(found, std::memory_order_release);
  }
  return found == kMissing ? nullptr : reinterpret_cast<F>(found);
}

void Open(const char* fileName) {
  void* library = fileName != nullptr ? dlopen(fileName, RTLD_NOW | RTLD_LOCAL) : nullptr;
  for (auto& f : gFunctions) f.store(kNotLookedUp, std::memory_order_relaxed);
  gLibrary.store(library, std::memory_order_release);
}

void Close() {
  void* library = gLibrary.exchange(nullptr, std::memory_order_acq_rel);
  for (auto& f : gFunctions) f.store(kNotLookedUp, std::memory_order_relaxed);
  if (library != nullptr) dlclose(library);
}

// Set once the library has been opened (or replaced by a test); only the
// engine's construction opens it, on the host's thread.
std::atomic<bool> gOpened{false};

__attribute__((destructor)) void CloseWhenUnloaded() {
  Close();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// DNSServiceGetAddrInfo made of an A and an AAAA query. Its handle is the
// address of this object; the epoll descriptor holds both queries'
// descriptors, so it is readable when either has an answer.
struct AddrInfoQuery {
  ~AddrInfoQuery();
  FdCloser epoll{-1};
  ServiceRef queries[2] = {nullptr, nullptr};  // A, AAAA; null when not asked
  AddrInfoReply callback = nullptr;
  void* context = nullptr;
};

// The handles made here, so the other calls can tell them from the library's.
std::mutex gQueriesLock;
std::unordered_set<const void*> gQueries;  // guarded by gQueriesLock

AddrInfoQuery* AsQuery(ServiceRef ref) {
  std::lock_guard<std::mutex> lock(gQueriesLock);
  return gQueries.count(ref) != 0 ? reinterpret_cast<AddrInfoQuery*>(ref) : nullptr;
}

bool IsLinkLocal(const in6_addr& a) {
  return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
}

// A query's answer as an address reply of the combined handle. Runs inside
// ProcessResult on the thread that called it.
void QueryAnswered(ServiceRef ref, Flags flags, uint32_t interfaceIndex, Error error,
                   const char* fullName, uint16_t rrtype, uint16_t, uint16_t rdlength,
                   const void* rdata, uint32_t ttl, void* context) {
  auto* query = static_cast<AddrInfoQuery*>(context);
  // The family is the asking query's: a failure says no record type.
  bool ipv6 = ref == query->queries[1];
  SocketAddressStorage address{};
  if (!ipv6) {
    auto* a4 = reinterpret_cast<SocketAddress4*>(&address);
    a4->sin_family = kFamilyIPv4;
    if (error == kNoError) {
      // A CNAME or another record on the way is not an address.
      if (rrtype != kTypeA || rdlength != 4 || rdata == nullptr) return;
      std::memcpy(&a4->sin_addr, rdata, 4);
    }
  } else {
    auto* a6 = reinterpret_cast<SocketAddress6*>(&address);
    a6->sin6_family = kFamilyIPv6;
    if (error == kNoError) {
      if (rrtype != kTypeAAAA || rdlength != 16 || rdata == nullptr) return;
      std::memcpy(&a6->sin6_addr, rdata, 16);
      if (IsLinkLocal(a6->sin6_addr)) a6->sin6_scope_id = interfaceIndex;
    }
  }
  query->callback(reinterpret_cast<ServiceRef>(query), flags, interfaceIndex, error, fullName,
                  reinterpret_cast<const SocketAddress*>(&address), ttl, query->context);
}

AddrInfoQuery::~AddrInfoQuery() {
  auto deallocate = Lookup<RefDeallocateFunction>(kRefDeallocate);
  for (ServiceRef q : queries) {
    if (q != nullptr && deallocate != nullptr) deallocate(q);
  }
}

Error StartAddrInfoQuery(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, uint32_t protocol,
                         const char* hostName, AddrInfoReply callback, void* context) {
  auto queryRecord = Lookup<QueryRecordFunction>(kQueryRecord);
  auto sockFd = Lookup<RefSockFDFunction>(kRefSockFD);
  if (queryRecord == nullptr || sockFd == nullptr) return kServiceNotRunning;
  std::unique_ptr<AddrInfoQuery> query(new (std::nothrow) AddrInfoQuery);
  if (!query) return kNoMemory;
  query->callback = callback;
  query->context = context;
  query->epoll.fd = epoll_create1(EPOLL_CLOEXEC);
  if (query->epoll.fd < 0) return kNoMemory;
  if (protocol == 0) protocol = kProtocolIPv4 | kProtocolIPv6;
  const uint16_t types[2] = {kTypeA, kTypeAAAA};
  const uint32_t wanted[2] = {kProtocolIPv4, kProtocolIPv6};
  Error firstError = kServiceNotRunning;
  int started = 0;
  for (int i = 0; i < 2; ++i) {
    if ((protocol & wanted[i]) == 0) continue;
    ServiceRef q = nullptr;
    Error e = queryRecord(&q, flags, interfaceIndex, hostName, types[i], kClassIN, QueryAnswered,
                          query.get());
    if (e != kNoError) {
      if (started == 0) firstError = e;
      continue;
    }
    query->queries[i] = q;
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u32 = static_cast<uint32_t>(i);
    int fd = sockFd(q);
    if (fd < 0 || epoll_ctl(query->epoll.fd, EPOLL_CTL_ADD, fd, &watch) != 0) return kUnknown;
    ++started;
  }
  // One family answering is enough, as with the library's own call.
  if (started == 0) return firstError;
  {
    std::lock_guard<std::mutex> lock(gQueriesLock);
    gQueries.insert(query.get());
  }
  *ref = reinterpret_cast<ServiceRef>(query.release());
  return kNoError;
}

// mDNSResponder's call runs every reply that waits on the handle's socket;
// Avahi's runs one round of its event loop, whose thread then needs a moment
// to find the next. Calling again while the descriptor turns readable within
// a few milliseconds gives the same result with either library.
constexpr int kDrainWaitMs = 3;
constexpr int kDrainRounds = 64;

Error Drain(ProcessResultFunction f, ServiceRef ref) {
  auto sockFd = Lookup<RefSockFDFunction>(kRefSockFD);
  Error result = f(ref);
  for (int i = 1; i < kDrainRounds && result == kNoError && sockFd != nullptr; ++i) {
    pollfd p{sockFd(ref), POLLIN, 0};
    if (p.fd < 0 || poll(&p, 1, kDrainWaitMs) != 1) break;
    result = f(ref);
  }
  return result;
}

}  // namespace

Error Browse(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, const char* regtype,
             const char* domain, BrowseReply callback, void* context) {
  auto f = Lookup<BrowseFunction>(kBrowse);
  if (f == nullptr) return kServiceNotRunning;
  return f(ref, flags, interfaceIndex, regtype, domain, callback, context);
}

Error Resolve(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, const char* name,
              const char* regtype, const char* domain, ResolveReply callback, void* context) {
  auto f = Lookup<ResolveFunction>(kResolve);
  if (f == nullptr) return kServiceNotRunning;
  return f(ref, flags, interfaceIndex, name, regtype, domain, callback, context);
}

Error GetAddrInfo(ServiceRef* ref, Flags flags, uint32_t interfaceIndex, uint32_t protocol,
                  const char* hostName, AddrInfoReply callback, void* context) {
  if (gLibrary.load(std::memory_order_acquire) == nullptr) return kServiceNotRunning;
  if (auto f = Lookup<GetAddrInfoFunction>(kGetAddrInfo)) {
    return f(ref, flags, interfaceIndex, protocol, hostName, callback, context);
  }
  return StartAddrInfoQuery(ref, flags, interfaceIndex, protocol, hostName, callback, context);
}

int RefSockFD(ServiceRef ref) {
  if (ref == nullptr) return -1;
  if (AddrInfoQuery* query = AsQuery(ref)) return query->epoll.fd;
  auto f = Lookup<RefSockFDFunction>(kRefSockFD);
  return f != nullptr ? f(ref) : -1;
}

Error ProcessResult(ServiceRef ref) {
  auto f = Lookup<ProcessResultFunction>(kProcessResult);
  if (f == nullptr) return kServiceNotRunning;
  AddrInfoQuery* query = AsQuery(ref);
  if (query == nullptr) return Drain(f, ref);
  // Only the queries that have something: the library's call would block
  // on one that has not.
  auto sockFd = Lookup<RefSockFDFunction>(kRefSockFD);
  pollfd ready[2];
  ServiceRef which[2];
  nfds_t count = 0;
  for (ServiceRef q : query->queries) {
    if (q == nullptr || sockFd == nullptr) continue;
    ready[count] = pollfd{sockFd(q), POLLIN, 0};
    which[count++] = q;
  }
  if (poll(ready, count, 0) <= 0) return kNoError;
  Error result = kNoError;
  for (nfds_t i = 0; i < count; ++i) {
    if ((ready[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    Error e = Drain(f, which[i]);
    if (result == kNoError) result = e;
  }
  return result;
}

void RefDeallocate(ServiceRef ref) {
  if (ref == nullptr) return;
  if (AddrInfoQuery* query = AsQuery(ref)) {
    {
      std::lock_guard<std::mutex> lock(gQueriesLock);
      gQueries.erase(query);
    }
    delete query;
    return;
  }
  if (auto f = Lookup<RefDeallocateFunction>(kRefDeallocate)) f(ref);
}

int WaitReadable(int fd, int timeoutMs) {
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void OpenLibrary() {
  if (gOpened.exchange(true, std::memory_order_acq_rel)) return;
  // Avahi's compatibility library warns on standard error at first use
  // unless told not to; the engine writes nothing there. A value the host
  // has set is kept. Done here, on the thread that builds the engines, and
  // not at load: setenv must not run beside the host's other threads.
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  Open(kLibraryName);
}

bool LibraryLoaded() {
  return gLibrary.load(std::memory_order_acquire) != nullptr;
}

void ReplaceLibraryForTests(const char* fileName) {
  gOpened.store(true, std::memory_order_release);
  Close();
  Open(fileName);
}

}  // namespace zelvo::platform::dnssd
