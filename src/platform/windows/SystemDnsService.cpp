#include "platform/SystemDnsService.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/SystemDnsCalls.h"
#include "platform/windows/SystemAddress.h"
#include "platform/windows/SystemLibrary.h"
// clang-format off
#include <windns.h>
// clang-format on

namespace zelvo::platform::sysdns {
namespace {

// kSystemPending, which not every SDK declares.
constexpr DNS_STATUS kSystemPending = 9506;
static_assert(kRequestPending == kSystemPending && kCancelled == ERROR_CANCELLED);

// dnsapi.dll's functions, looked up at run time: older systems (and Wine)
// have none of them.
struct DnsApi {
  decltype(&DnsServiceBrowse) browse = nullptr;
  decltype(&DnsServiceBrowseCancel) browseCancel = nullptr;
  decltype(&DnsServiceResolve) resolve = nullptr;
  decltype(&DnsServiceResolveCancel) resolveCancel = nullptr;
  decltype(&DnsServiceFreeInstance) freeInstance = nullptr;
  // A macro in the SDK; dnsapi.dll exports it by this name.
  VOID(WINAPI* recordListFree)(PVOID records, DNS_FREE_TYPE type) = nullptr;
};

// Filled once by OpenLibrary, under the loader's lock; read by every thread
// that got the functions from a load (the loader orders the two).
DnsApi gApi;

// One browse or resolve under way. The system's callbacks carry its id;
// `active` counts callbacks of it running, so a cancel can wait for them.
struct Request {
  BrowseCallback browse = nullptr;
  ResolveCompletion resolve = nullptr;
  void* context = nullptr;
  std::wstring queryName;
  DNS_SERVICE_CANCEL systemCancel{};
  int active = 0;  // guarded by gRequestsLock
};

std::mutex gRequestsLock;
std::condition_variable gCallbackDone;                   // with gRequestsLock
std::map<uint64_t, std::unique_ptr<Request>> gRequests;  // guarded by gRequestsLock
uint64_t gNextId = 1;                                    // guarded by gRequestsLock
thread_local Request* tInCallback = nullptr;             // the request whose callback runs here

std::u16string FromWide(const wchar_t* text) {
  if (text == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// Finds the request of a callback and marks a callback of it running; null
// when it was cancelled (or completed) already.
Request* Enter(void* context) {
  std::lock_guard<std::mutex> lock(gRequestsLock);
  auto it = gRequests.find(reinterpret_cast<uintptr_t>(context));
  if (it == gRequests.end()) return nullptr;
  ++it->second->active;
  return it->second.get();
}

void Leave(Request* r) {
  std::lock_guard<std::mutex> lock(gRequestsLock);
  --r->active;
  gCallbackDone.notify_all();
}

// Our record list for the system's: each record's owner, type, TTL, and for
// a PTR record the instance it names.
Record* CopyRecords(const DNS_RECORDW* records) {
  Record* first = nullptr;
  Record** tail = &first;
  for (const DNS_RECORDW* r = records; r != nullptr; r = r->pNext) {
    auto* copy = new Record;
    copy->name = FromWide(r->pName);
    copy->type = r->wType;
    copy->ttl = r->dwTtl;
    if (r->wType == DNS_TYPE_PTR) copy->target = FromWide(r->Data.PTR.pNameHost);
    *tail = copy;
    tail = &copy->next;
  }
  return first;
}

void WINAPI BrowseAnswered(DWORD status, void* context, DNS_RECORD* records) {
  Request* r = Enter(context);
  Record* copy = nullptr;
  if (r != nullptr) {
    try {
      copy = CopyRecords(reinterpret_cast<const DNS_RECORDW*>(records));
    } catch (...) {
      status = kNotEnoughMemory;
    }
  }
  if (records != nullptr) gApi.recordListFree(records, DnsFreeRecordList);
  if (r == nullptr) return;
  tInCallback = r;
  r->browse(status, r->context, copy);
  tInCallback = nullptr;
  Leave(r);
}

void WINAPI ResolveCompleted(DWORD status, void* context, DNS_SERVICE_INSTANCE* found) {
  // A resolve completes once: its record goes now, so a later cancel finds
  // it stale. The callback runs with it held aside, not in the list.
  std::unique_ptr<Request> r;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    auto it = gRequests.find(reinterpret_cast<uintptr_t>(context));
    if (it != gRequests.end()) {
      r = std::move(it->second);
      gRequests.erase(it);
    }
  }
  Instance* instance = nullptr;
  if (r && status == ERROR_SUCCESS && found != nullptr) {
    instance = new (std::nothrow) Instance;
    if (instance == nullptr) {
      status = kNotEnoughMemory;
    } else {
      instance->instanceName = FromWide(found->pszInstanceName);
      instance->hostName = FromWide(found->pszHostName);
      instance->port = found->wPort;
      instance->interfaceIndex = found->dwInterfaceIndex;
      if (found->ip4Address != nullptr) {
        // IP4_ADDRESS is the address in network byte order, as in_addr.
        std::memcpy(&instance->ip4, found->ip4Address, sizeof instance->ip4);
        instance->ip4Address = &instance->ip4;
      }
      if (found->ip6Address != nullptr) {
        std::memcpy(&instance->ip6, found->ip6Address, sizeof instance->ip6);
        instance->ip6Address = &instance->ip6;
      }
    }
  }
  if (found != nullptr) gApi.freeInstance(found);
  if (r) r->resolve(status, r->context, instance);
}

template <typename Start>
uint32_t Begin(std::unique_ptr<Request> r, Cancel* cancel, Start start) {
  if (cancel != nullptr) *cancel = {};
  uint64_t id = 0;
  Request* request = r.get();
  {
    // Listed before the system can call back.
    std::lock_guard<std::mutex> lock(gRequestsLock);
    id = gNextId++;
    gRequests.emplace(id, std::move(r));
  }
  DNS_STATUS status = start(request, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  if (status != kSystemPending) {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    gRequests.erase(id);
    return status;
  }
  if (cancel != nullptr) cancel->reserved = id;
  return kRequestPending;
}

// Cancels with the system first (no new callbacks), then takes the request
// out of the list and waits for a callback of it still running elsewhere.
uint32_t CancelRequest(Cancel* cancel, bool browse) {
  if (cancel == nullptr || cancel->reserved == 0) return kInvalidParameter;
  uint64_t id = cancel->reserved;
  cancel->reserved = 0;
  std::unique_lock<std::mutex> lock(gRequestsLock);
  auto it = gRequests.find(id);
  if (it == gRequests.end()) return kInvalidParameter;  // completed already: stale
  Request* r = it->second.get();
  lock.unlock();
  DNS_STATUS status =
      browse ? gApi.browseCancel(&r->systemCancel) : gApi.resolveCancel(&r->systemCancel);
  lock.lock();
  it = gRequests.find(id);
  if (it == gRequests.end()) return kSuccess;  // a resolve completed meanwhile
  std::unique_ptr<Request> owned = std::move(it->second);
  gRequests.erase(it);
  int own = tInCallback == owned.get() ? 1 : 0;  // cancelled from its own callback
  gCallbackDone.wait(lock, [&] { return owned->active <= own; });
  return status == ERROR_SUCCESS ? kSuccess : status;
}

}  // namespace

namespace calls {

bool OpenLibrary() {
  HMODULE library = LoadSystemLibrary(L"dnsapi.dll");
  if (library == nullptr) return false;
  DnsApi api;
  auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(library, name)));
    return slot != nullptr;
  };
  bool all = find(api.browse, "DnsServiceBrowse") &&
             find(api.browseCancel, "DnsServiceBrowseCancel") &&
             find(api.resolve, "DnsServiceResolve") &&
             find(api.resolveCancel, "DnsServiceResolveCancel") &&
             find(api.freeInstance, "DnsServiceFreeInstance") &&
             find(api.recordListFree, "DnsRecordListFree");
  // The library stays loaded either way, as a system library does.
  if (!all) return false;
  gApi = api;
  return true;
}

uint32_t Browse(const BrowseRequest* request, Cancel* cancel) {
  if (request == nullptr || request->callback == nullptr || request->queryName == nullptr) {
    return kInvalidParameter;
  }
  std::unique_ptr<Request> r(new (std::nothrow) Request);
  if (!r) return kNotEnoughMemory;
  r->browse = request->callback;
  r->context = request->context;
  r->queryName.assign(reinterpret_cast<const wchar_t*>(request->queryName));
  return Begin(std::move(r), cancel, [&](Request* q, void* id) {
    DNS_SERVICE_BROWSE_REQUEST system{};
    system.Version = DNS_QUERY_REQUEST_VERSION1;
    system.InterfaceIndex = request->interfaceIndex;
    system.QueryName = q->queryName.c_str();
    system.pBrowseCallback = BrowseAnswered;
    system.pQueryContext = id;
    return gApi.browse(&system, &q->systemCancel);
  });
}

uint32_t Resolve(const ResolveRequest* request, Cancel* cancel) {
  if (request == nullptr || request->callback == nullptr || request->queryName == nullptr) {
    return kInvalidParameter;
  }
  std::unique_ptr<Request> r(new (std::nothrow) Request);
  if (!r) return kNotEnoughMemory;
  r->resolve = request->callback;
  r->context = request->context;
  r->queryName.assign(reinterpret_cast<const wchar_t*>(request->queryName));
  return Begin(std::move(r), cancel, [&](Request* q, void* id) {
    DNS_SERVICE_RESOLVE_REQUEST system{};
    system.Version = DNS_QUERY_REQUEST_VERSION1;
    system.InterfaceIndex = request->interfaceIndex;
    system.QueryName = q->queryName.data();
    system.pResolveCompletionCallback = ResolveCompleted;
    system.pQueryContext = id;
    return gApi.resolve(&system, &q->systemCancel);
  });
}

uint32_t BrowseCancel(Cancel* cancel) {
  return CancelRequest(cancel, true);
}

uint32_t ResolveCancel(Cancel* cancel) {
  return CancelRequest(cancel, false);
}

}  // namespace calls

// The system's conversions: invalid UTF-8 becomes U+FFFD, a lone surrogate
// likewise.
std::u16string Utf16FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

std::string Utf8FromUtf16(const std::u16string& text) {
  if (text.empty()) return {};
  auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace zelvo::platform::sysdns
