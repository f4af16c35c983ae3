#include "platform/SystemDnsService.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/SystemDnsCalls.h"

namespace zelvo::platform::sysdns {
namespace {

constexpr const char* kLibraryName = "libavahi-client.so.3";
constexpr uint32_t kFoundTtl = 4500;  // what mDNS gives a service record

// The Avahi functions in use, looked up in libavahi-client.so.3 (and the
// libavahi-common.so.3 it loads). Only the declarations of the headers are
// used: nothing links against Avahi.
struct AvahiCalls {
  decltype(&avahi_threaded_poll_new) pollNew = nullptr;
  decltype(&avahi_threaded_poll_free) pollFree = nullptr;
  decltype(&avahi_threaded_poll_get) pollGet = nullptr;
  decltype(&avahi_threaded_poll_start) pollStart = nullptr;
  decltype(&avahi_threaded_poll_stop) pollStop = nullptr;
  decltype(&avahi_threaded_poll_lock) pollLock = nullptr;
  decltype(&avahi_threaded_poll_unlock) pollUnlock = nullptr;
  decltype(&avahi_client_new) clientNew = nullptr;
  decltype(&avahi_client_free) clientFree = nullptr;
  decltype(&avahi_client_errno) clientErrno = nullptr;
  decltype(&avahi_service_browser_new) browserNew = nullptr;
  decltype(&avahi_service_browser_free) browserFree = nullptr;
  decltype(&avahi_service_resolver_new) resolverNew = nullptr;
  decltype(&avahi_service_resolver_free) resolverFree = nullptr;
};

// Filled once by OpenLibrary, under the loader's lock; read by every thread
// that got the functions from a load (the loader orders the two).
AvahiCalls gAvahi;

struct PollFree {
  void operator()(AvahiThreadedPoll* p) const { gAvahi.pollFree(p); }
};
struct ClientFree {
  void operator()(AvahiClient* c) const { gAvahi.clientFree(c); }
};

// One client of the daemon on its own threaded poll (the system thread).
// Destroyed on another thread than its own: the thread is joined first,
// then the client goes, then the poll.
struct Service {
  ~Service() {
    if (started) gAvahi.pollStop(poll.get());
  }
  std::unique_ptr<AvahiThreadedPoll, PollFree> poll;
  std::unique_ptr<AvahiClient, ClientFree> client;
  bool started = false;  // the poll's thread runs
  bool failed = false;   // the client lost the daemon; poll lock
  bool closing = false;  // being torn down: no new requests; poll lock
};

// A browse or resolve in progress. The Avahi objects are made and freed
// with the service's poll lock held, so no callback of a request can run
// while it is being cancelled.
struct Request {
  Service* service = nullptr;  // null once the service failed or went away
  bool isBrowse = true;
  BrowseCallback browseCallback = nullptr;
  ResolveCompletion completion = nullptr;
  void* context = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  AvahiServiceResolver* resolvers[2] = {nullptr, nullptr};  // IPv4, IPv6
  bool waiting[2] = {false, false};                         // that answer is not in yet
  uint32_t failure = kServerFailure;
  bool found = false;
  Instance result;
};

// gServiceLock: making and tearing down gService; never taken on the system
// thread. Order: gServiceLock, a poll lock, gRequestsLock (innermost; no
// call out while it is held).
std::mutex gServiceLock;
Service* gService = nullptr;  // guarded by gServiceLock
std::mutex gRequestsLock;
std::unordered_map<uint64_t, std::unique_ptr<Request>> gRequests;  // guarded by gRequestsLock
uint64_t gNextId = 1;                                              // guarded by gRequestsLock

// The service whose callback runs on this thread (its poll lock is then
// held), so calls made from inside a callback do not lock it again.
thread_local Service* tCallbackService = nullptr;

class CallbackScope {
 public:
  explicit CallbackScope(Service* s) : previous_(tCallbackService) { tCallbackService = s; }
  ~CallbackScope() { tCallbackService = previous_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  Service* previous_;
};

// ---- text ----

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// "<instance>.<_service>._tcp.<domain>" split in three; false when the
// name holds no service type.
bool SplitInstanceName(const std::string& full, std::string* name, std::string* type,
                       std::string* domain) {
  size_t protocol = full.rfind("._tcp");
  size_t udp = full.rfind("._udp");
  if (protocol == std::string::npos || (udp != std::string::npos && udp > protocol)) {
    protocol = udp;
  }
  if (protocol == std::string::npos || protocol == 0) return false;
  size_t end = protocol + 5;
  if (end != full.size() && full[end] != '.') return false;
  size_t service = full.rfind('.', protocol - 1);
  if (service == std::string::npos || service == 0) return false;
  *name = full.substr(0, service);
  *type = full.substr(service + 1, end - service - 1);
  *domain = end < full.size() ? full.substr(end + 1) : std::string();
  return true;
}

// "_service._tcp.<domain>" split in two.
bool SplitServiceType(const std::string& full, std::string* type, std::string* domain) {
  size_t first = full.find('.');
  if (first == std::string::npos) return false;
  size_t second = full.find('.', first + 1);
  *type = full.substr(0, second);
  *domain = second == std::string::npos ? std::string() : full.substr(second + 1);
  return !type->empty() && (*type)[0] == '_';
}

std::string FullName(const char* name, const char* type, const char* domain) {
  std::string full = std::string(name != nullptr ? name : "") + "." + (type != nullptr ? type : "");
  if (domain != nullptr && domain[0] != '\0') full += std::string(".") + domain;
  return full;
}

uint32_t FailureOf(Service* s) {
  if (s == nullptr || s->client == nullptr) return kServerFailure;
  return gAvahi.clientErrno(s->client.get()) == AVAHI_ERR_TIMEOUT ? kTimeout : kServerFailure;
}

// ---- the service ----

void ClientChanged(AvahiClient* client, AvahiClientState state, void* userdata);

// gServiceLock held, not on the service's thread.
void Teardown(Service* s) {
  gAvahi.pollStop(s->poll.get());  // joins the system thread
  s->started = false;
  {
    // The client frees whatever Avahi objects are left with it.
    std::lock_guard<std::mutex> lock(gRequestsLock);
    for (auto& [id, r] : gRequests) {
      if (r->service != s) continue;
      r->service = nullptr;
      r->browser = nullptr;
      r->resolvers[0] = r->resolvers[1] = nullptr;
    }
  }
  delete s;
}

// gServiceLock held: the running service, made anew when there is none or
// the one there lost the daemon; null when the daemon cannot be reached.
Service* EnsureService() {
  if (gService != nullptr) {
    gAvahi.pollLock(gService->poll.get());
    bool usable = !gService->failed && !gService->closing;
    gAvahi.pollUnlock(gService->poll.get());
    if (usable) return gService;
    Teardown(gService);
    gService = nullptr;
  }
  auto s = std::make_unique<Service>();
  s->poll.reset(gAvahi.pollNew());
  if (!s->poll) return nullptr;
  int error = 0;
  // The state callback may run inside this call, before the thread starts.
  s->client.reset(gAvahi.clientNew(gAvahi.pollGet(s->poll.get()), static_cast<AvahiClientFlags>(0),
                                   ClientChanged, s.get(), &error));
  if (!s->client || s->failed || gAvahi.pollStart(s->poll.get()) < 0) return nullptr;
  s->started = true;
  gService = s.release();
  return gService;
}

// gServiceLock held, not on the system thread: ends the service once no
// request uses it, so no system thread outlives the requests.
void TeardownWhenIdle() {
  Service* s = gService;
  if (s == nullptr) return;
  gAvahi.pollLock(s->poll.get());
  bool idle = true;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    for (auto& [id, r] : gRequests) {
      if (r->service == s) idle = false;
    }
  }
  if (idle) s->closing = true;
  gAvahi.pollUnlock(s->poll.get());
  if (!idle) return;
  Teardown(s);
  gService = nullptr;
}

// Holds the service's poll lock for a call made from outside the system
// thread; from inside a callback the lock is held already.
class ServiceAccess {
 public:
  // Makes the service when `create` and there is none.
  explicit ServiceAccess(bool create) {
    if (tCallbackService != nullptr) {
      service_ = tCallbackService;
      return;
    }
    serviceLock_ = std::unique_lock<std::mutex>(gServiceLock);
    service_ = create ? EnsureService() : gService;
    if (service_ != nullptr) {
      gAvahi.pollLock(service_->poll.get());
      locked_ = true;
    }
  }
  ~ServiceAccess() {
    if (locked_) gAvahi.pollUnlock(service_->poll.get());
    if (serviceLock_.owns_lock()) TeardownWhenIdle();
  }
  ServiceAccess(const ServiceAccess&) = delete;
  ServiceAccess& operator=(const ServiceAccess&) = delete;

  // Null when there is no usable service.
  Service* Usable() const {
    return service_ != nullptr && !service_->failed && !service_->closing ? service_ : nullptr;
  }
  Service* Current() const { return service_; }

 private:
  std::unique_lock<std::mutex> serviceLock_;
  Service* service_ = nullptr;
  bool locked_ = false;
};

void* IdData(uint64_t id, int which) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id << 1 | static_cast<uint64_t>(which)));
}

// ---- callbacks, on the system thread with its poll lock held ----

Record* BrowseRecords(const char* name, const char* type, const char* domain, uint32_t ttl) {
  std::u16string instance = Utf16FromUtf8(FullName(name, type, domain));
  std::string serviceType = type != nullptr ? type : "";
  if (domain != nullptr && domain[0] != '\0') serviceType += std::string(".") + domain;
  auto* ptr = new Record;
  ptr->name = Utf16FromUtf8(serviceType);
  ptr->type = kTypePtr;
  ptr->ttl = ttl;
  ptr->target = instance;
  auto* srv = new Record;
  srv->name = instance;
  srv->type = kTypeSrv;
  srv->ttl = ttl;
  ptr->next = srv;
  return ptr;
}

void BrowserEventBody(AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, void* userdata) {
  uint64_t id = reinterpret_cast<uintptr_t>(userdata) >> 1;
  BrowseCallback callback = nullptr;
  void* context = nullptr;
  Service* service = nullptr;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    auto it = gRequests.find(id);
    if (it == gRequests.end()) return;
    callback = it->second->browseCallback;
    context = it->second->context;
    service = it->second->service;
  }
  if (service == nullptr) return;  // its service failed: the failure was reported
  CallbackScope scope(service);
  if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) {
    callback(kSuccess, context,
             BrowseRecords(name, type, domain, event == AVAHI_BROWSER_NEW ? kFoundTtl : 0));
  } else if (event == AVAHI_BROWSER_FAILURE) {
    callback(FailureOf(service), context, nullptr);
  }
}

void ResolverEventBody(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                       AvahiResolverEvent event, const char* name, const char* type,
                       const char* domain, const char* hostName, const AvahiAddress* address,
                       uint16_t port, void* userdata) {
  uintptr_t data = reinterpret_cast<uintptr_t>(userdata);
  uint64_t id = data >> 1;
  int which = static_cast<int>(data & 1);
  std::unique_ptr<Request> done;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    auto it = gRequests.find(id);
    if (it == gRequests.end()) return;
    Request& r = *it->second;
    r.resolvers[which] = nullptr;
    r.waiting[which] = false;
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
      Instance& i = r.result;
      if (which == 0 && address->proto == AVAHI_PROTO_INET) {
        std::memcpy(&i.ip4, &address->data.ipv4, sizeof i.ip4);
        i.ip4Address = &i.ip4;
        r.found = true;
      } else if (which == 1 && address->proto == AVAHI_PROTO_INET6) {
        std::memcpy(&i.ip6, &address->data.ipv6, sizeof i.ip6);
        i.ip6Address = &i.ip6;
        r.found = true;
        // The IPv6 answer's interface: the scope of a link-local address.
        i.interfaceIndex = interface >= 0 ? static_cast<uint32_t>(interface) : 0;
      }
      if (i.ip4Address == nullptr && i.ip6Address == nullptr) {
        // Not the family asked for: nothing to keep.
      } else {
        i.instanceName = Utf16FromUtf8(FullName(name, type, domain));
        i.hostName = Utf16FromUtf8(hostName != nullptr ? hostName : "");
        i.port = port;
        if (i.interfaceIndex == 0 && interface >= 0) {
          i.interfaceIndex = static_cast<uint32_t>(interface);
        }
      }
    } else if (event == AVAHI_RESOLVER_FAILURE) {
      r.failure = FailureOf(r.service);
    }
    if (!r.waiting[0] && !r.waiting[1]) {
      done = std::move(it->second);
      gRequests.erase(it);
    }
  }
  // Freeing a resolver inside its own callback is allowed.
  gAvahi.resolverFree(resolver);
  if (!done) return;
  CallbackScope scope(done->service);
  Instance* instance = done->found ? new Instance(done->result) : nullptr;
  if (instance != nullptr) {
    // The copy's pointers must point into the copy.
    if (instance->ip4Address != nullptr) instance->ip4Address = &instance->ip4;
    if (instance->ip6Address != nullptr) instance->ip6Address = &instance->ip6;
  }
  done->completion(instance != nullptr ? kSuccess : done->failure, done->context, instance);
}

// The daemon went away (or could not be reached): every request of the
// service fails now, browses with a failure report (they stay until
// cancelled), resolves with their completion.
void ClientFailed(Service* s) {
  std::vector<std::unique_ptr<Request>> failedResolves;
  std::vector<std::pair<BrowseCallback, void*>> failedBrowses;
  std::vector<AvahiServiceBrowser*> browsers;
  std::vector<AvahiServiceResolver*> resolvers;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    for (auto it = gRequests.begin(); it != gRequests.end();) {
      Request& r = *it->second;
      if (r.service != s) {
        ++it;
        continue;
      }
      r.service = nullptr;
      if (r.isBrowse) {
        if (r.browser != nullptr) browsers.push_back(r.browser);
        r.browser = nullptr;
        failedBrowses.emplace_back(r.browseCallback, r.context);
        ++it;
      } else {
        for (auto& resolver : r.resolvers) {
          if (resolver != nullptr) resolvers.push_back(resolver);
          resolver = nullptr;
        }
        failedResolves.push_back(std::move(it->second));
        it = gRequests.erase(it);
      }
    }
  }
  for (AvahiServiceBrowser* b : browsers) gAvahi.browserFree(b);
  for (AvahiServiceResolver* r : resolvers) gAvahi.resolverFree(r);
  CallbackScope scope(s);
  for (auto& [callback, context] : failedBrowses) callback(kServerFailure, context, nullptr);
  for (auto& r : failedResolves) r->completion(kServerFailure, r->context, nullptr);
}

// The callbacks Avahi calls. Nothing may unwind into its C code: a result
// that meets an exception (out of memory) is lost.
void BrowserEvent(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                  const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                  void* userdata) {
  try {
    BrowserEventBody(event, name, type, domain, userdata);
  } catch (...) {
  }
}

void ResolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                   AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                   const char* hostName, const AvahiAddress* address, uint16_t port,
                   AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
  try {
    ResolverEventBody(resolver, interface, event, name, type, domain, hostName, address, port,
                      userdata);
  } catch (...) {
  }
}

void ClientChanged(AvahiClient*, AvahiClientState state, void* userdata) {
  if (state != AVAHI_CLIENT_FAILURE) return;
  auto* s = static_cast<Service*>(userdata);
  s->failed = true;
  try {
    ClientFailed(s);
  } catch (...) {
  }
}

// ---- the six functions ----

uint32_t BrowseBody(const BrowseRequest* request, Cancel* cancel) {
  if (request == nullptr || cancel == nullptr || request->queryName == nullptr ||
      request->callback == nullptr || request->version != kQueryRequestVersion1) {
    return kInvalidParameter;
  }
  std::string type, domain;
  if (!SplitServiceType(Utf8FromUtf16(request->queryName), &type, &domain)) {
    return kInvalidParameter;
  }
  ServiceAccess access(true);
  Service* s = access.Usable();
  if (s == nullptr) return kServerFailure;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    id = gNextId++;
    auto r = std::make_unique<Request>();
    r->service = s;
    r->browseCallback = request->callback;
    r->context = request->context;
    gRequests.emplace(id, std::move(r));
  }
  AvahiIfIndex interface = request->interfaceIndex == 0
                               ? AVAHI_IF_UNSPEC
                               : static_cast<AvahiIfIndex>(request->interfaceIndex);
  AvahiServiceBrowser* browser =
      gAvahi.browserNew(s->client.get(), interface, AVAHI_PROTO_UNSPEC, type.c_str(),
                        domain.empty() ? nullptr : domain.c_str(), static_cast<AvahiLookupFlags>(0),
                        BrowserEvent, IdData(id, 0));
  std::lock_guard<std::mutex> lock(gRequestsLock);
  if (browser == nullptr) {
    gRequests.erase(id);
    return kServerFailure;
  }
  gRequests[id]->browser = browser;
  cancel->reserved = id;
  return kRequestPending;
}

uint32_t ResolveBody(const ResolveRequest* request, Cancel* cancel) {
  if (request == nullptr || cancel == nullptr || request->queryName == nullptr ||
      request->callback == nullptr || request->version != kQueryRequestVersion1) {
    return kInvalidParameter;
  }
  std::string name, type, domain;
  if (!SplitInstanceName(Utf8FromUtf16(request->queryName), &name, &type, &domain)) {
    return kInvalidParameter;
  }
  ServiceAccess access(true);
  Service* s = access.Usable();
  if (s == nullptr) return kServerFailure;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    id = gNextId++;
    auto r = std::make_unique<Request>();
    r->service = s;
    r->isBrowse = false;
    r->completion = request->callback;
    r->context = request->context;
    r->waiting[0] = r->waiting[1] = true;
    gRequests.emplace(id, std::move(r));
  }
  AvahiIfIndex interface = request->interfaceIndex == 0
                               ? AVAHI_IF_UNSPEC
                               : static_cast<AvahiIfIndex>(request->interfaceIndex);
  // Each family asked over its own protocol: the daemon answers A queries
  // over IPv4 and AAAA queries over IPv6 by default.
  const AvahiProtocol families[2] = {AVAHI_PROTO_INET, AVAHI_PROTO_INET6};
  AvahiServiceResolver* made[2] = {nullptr, nullptr};
  for (int k = 0; k < 2; ++k) {
    made[k] =
        gAvahi.resolverNew(s->client.get(), interface, families[k], name.c_str(), type.c_str(),
                           domain.empty() ? nullptr : domain.c_str(), families[k],
                           static_cast<AvahiLookupFlags>(0), ResolverEvent, IdData(id, k));
  }
  std::lock_guard<std::mutex> lock(gRequestsLock);
  Request& r = *gRequests[id];
  for (int k = 0; k < 2; ++k) {
    r.resolvers[k] = made[k];
    r.waiting[k] = made[k] != nullptr;
  }
  if (made[0] == nullptr && made[1] == nullptr) {
    gRequests.erase(id);
    return kServerFailure;
  }
  cancel->reserved = id;
  return kRequestPending;
}

uint32_t CancelRequest(Cancel* cancel) {
  if (cancel == nullptr || cancel->reserved == 0) return kInvalidParameter;
  ServiceAccess access(false);
  std::unique_ptr<Request> r;
  {
    std::lock_guard<std::mutex> lock(gRequestsLock);
    auto it = gRequests.find(cancel->reserved);
    if (it != gRequests.end()) {
      r = std::move(it->second);
      gRequests.erase(it);
    }
  }
  cancel->reserved = 0;
  if (!r) return kInvalidParameter;  // completed already: the record was stale
  // A request whose service went away holds no Avahi objects any more.
  if (r->browser != nullptr) gAvahi.browserFree(r->browser);
  for (AvahiServiceResolver* resolver : r->resolvers) {
    if (resolver != nullptr) gAvahi.resolverFree(resolver);
  }
  return kSuccess;
}

// Ends the system thread at exit if a request was never cancelled.
struct ServiceAtExit {
  ~ServiceAtExit() {
    std::lock_guard<std::mutex> lock(gServiceLock);
    if (gService != nullptr) Teardown(gService);
    gService = nullptr;
  }
} gServiceAtExit;

}  // namespace

namespace calls {

bool OpenLibrary() {
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  AvahiCalls c;
  auto find = [&](auto& slot, const char* symbol) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, symbol));
    return slot != nullptr;
  };
  bool all =
      find(c.pollNew, "avahi_threaded_poll_new") && find(c.pollFree, "avahi_threaded_poll_free") &&
      find(c.pollGet, "avahi_threaded_poll_get") &&
      find(c.pollStart, "avahi_threaded_poll_start") &&
      find(c.pollStop, "avahi_threaded_poll_stop") &&
      find(c.pollLock, "avahi_threaded_poll_lock") &&
      find(c.pollUnlock, "avahi_threaded_poll_unlock") && find(c.clientNew, "avahi_client_new") &&
      find(c.clientFree, "avahi_client_free") && find(c.clientErrno, "avahi_client_errno") &&
      find(c.browserNew, "avahi_service_browser_new") &&
      find(c.browserFree, "avahi_service_browser_free") &&
      find(c.resolverNew, "avahi_service_resolver_new") &&
      find(c.resolverFree, "avahi_service_resolver_free");
  // The library stays open either way: the process may already hold
  // pointers into it from an earlier load.
  if (!all) return false;
  gAvahi = c;
  return true;
}

uint32_t Browse(const BrowseRequest* request, Cancel* cancel) {
  try {
    return BrowseBody(request, cancel);
  } catch (...) {
    return kNotEnoughMemory;
  }
}

uint32_t Resolve(const ResolveRequest* request, Cancel* cancel) {
  try {
    return ResolveBody(request, cancel);
  } catch (...) {
    return kNotEnoughMemory;
  }
}

uint32_t BrowseCancel(Cancel* cancel) {
  return CancelRequest(cancel);
}

uint32_t ResolveCancel(Cancel* cancel) {
  return CancelRequest(cancel);
}

}  // namespace calls

std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    size_t length = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b < 0xF5) {
      size_t need = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
      char32_t value = b & (0x3F >> need);
      bool ok = i + need < text.size();
      for (size_t k = 1; ok && k <= need; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
          ok = false;
        } else {
          value = value << 6 | (next & 0x3F);
        }
      }
      bool overlong = (need == 2 && value < 0x800) || (need == 3 && value < 0x10000);
      if (ok && !overlong && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        c = value;
        length = need + 1;
      }
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

std::string Utf8FromUtf16(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace zelvo::platform::sysdns
