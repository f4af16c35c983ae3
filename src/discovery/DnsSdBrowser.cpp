#include "discovery/DnsSdBrowser.h"

#include <memory>
#include <string>
#include <system_error>

#include "discovery/MulticastDiscovery.h"
#include "platform/Clock.h"
#include "trail/ErrorTrail.h"

namespace zelvo::discovery {

namespace dnssd = platform::dnssd;
namespace sysdns = platform::sysdns;

namespace {

constexpr const char* kServiceType = "_zelvowebcam._tcp.";
constexpr const char16_t* kSystemServiceType = u"_zelvowebcam._tcp.local";
constexpr size_t kIdDigits = 32;
constexpr int kHandleWaitMs = 10;
constexpr double kBrowseRestartSeconds = 6.0;
constexpr int kSleepSteps = 5;
constexpr int kSleepStepMs = 100;
constexpr int kStopWaitSteps = 30;
constexpr int kStopWaitStepMs = 100;

int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <typename Char>
bool IsPhoneName(std::basic_string_view<Char> name) {
  return name.size() > kIdDigits && name[kIdDigits] == static_cast<Char>('.');
}

template <typename Char>
link::PhoneId IdFromName(std::basic_string_view<Char> name) {
  link::PhoneId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    unsigned value = 0;
    for (size_t k = 2 * i; k < 2 * i + 2 && k < name.size(); ++k) {
      // The low byte of a wide character, as a narrow one.
      int digit = HexValue(static_cast<unsigned>(name[k]) & 0xFFu);
      if (digit < 0) break;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    id.bytes[i] = static_cast<uint8_t>(value);
  }
  return id;
}

// The system back-end's functions, looked up again at every run start. Each
// pointer is atomic as system threads of an earlier run may still read it
// (relaxed: the functions themselves never change).
struct SystemFunctions {
  std::atomic<decltype(sysdns::Functions::browse)> browse{nullptr};
  std::atomic<decltype(sysdns::Functions::browseCancel)> browseCancel{nullptr};
  std::atomic<decltype(sysdns::Functions::resolve)> resolve{nullptr};
  std::atomic<decltype(sysdns::Functions::resolveCancel)> resolveCancel{nullptr};
  std::atomic<decltype(sysdns::Functions::freeInstance)> freeInstance{nullptr};
  std::atomic<decltype(sysdns::Functions::free)> free{nullptr};

  void Store(const sysdns::Functions& f) {
    browse.store(f.browse, std::memory_order_relaxed);
    browseCancel.store(f.browseCancel, std::memory_order_relaxed);
    resolve.store(f.resolve, std::memory_order_relaxed);
    resolveCancel.store(f.resolveCancel, std::memory_order_relaxed);
    freeInstance.store(f.freeInstance, std::memory_order_relaxed);
    free.store(f.free, std::memory_order_relaxed);
  }
};
SystemFunctions gSystem;

// One system resolve in progress: its cancel record and the browser whose
// browse found the name. Owned by gPendingResolves.
struct ResolveContext {
  sysdns::Cancel cancel;
  DnsSdBrowser* browser = nullptr;
  std::u16string name;  // the instance being resolved
};

// The pending lock.
std::mutex gPendingLock;
std::vector<std::unique_ptr<ResolveContext>> gPendingResolves;  // guarded by gPendingLock

bool AnyPendingResolve() {
  std::lock_guard<std::mutex> lock(gPendingLock);
  return !gPendingResolves.empty();
}

bool IsLinkLocal(const platform::Ip6Address& address) {
  const uint8_t* a = platform::AddressBytes(address);
  return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
}

}  // namespace

bool IsPhoneServiceName(std::string_view name) {
  return IsPhoneName(name);
}
bool IsPhoneServiceName(std::u16string_view name) {
  return IsPhoneName(name);
}
link::PhoneId PhoneIdFromServiceName(std::string_view name) {
  return IdFromName(name);
}
link::PhoneId PhoneIdFromServiceName(std::u16string_view name) {
  return IdFromName(name);
}

// What the discovery thread holds for one run.
struct DnsSdBrowser::RunState {
  sysdns::BrowseRequest request;
  sysdns::Cancel cancel;
  double lastBrowseStart = 0;
  bool systemBackEnd = false;
  bool systemBrowseStarted = false;
  ListenerSet listeners;
};

size_t DnsSdBrowser::PendingSystemResolves() {
  std::lock_guard<std::mutex> lock(gPendingLock);
  return gPendingResolves.size();
}

DnsSdBrowser::~DnsSdBrowser() {
  Restart(nullptr);
}

void DnsSdBrowser::Restart(link::NetworkPhoneSink* sink) {
  std::lock_guard<std::mutex> lock(restartLock_);
  // On the discovery thread itself the join could never return.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
  sink_.store(nullptr, std::memory_order_release);
  running_.store(false, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  sink_.store(sink, std::memory_order_release);
  if (sink == nullptr) return;
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&DnsSdBrowser::Run, this);
  } catch (const std::system_error&) {
    // No thread to be had: no discovery until the next restart.
    running_.store(false, std::memory_order_release);
  }
}

void DnsSdBrowser::Report(const link::PhoneId& id, uint32_t kind,
                          const platform::SocketAddress* address, uint16_t port) {
  link::NetworkPhoneSink* sink = sink_.load(std::memory_order_acquire);
  if (sink != nullptr) sink->PhoneFound(id, kind, std::string(), address, port);
}

void DnsSdBrowser::Run() {
  RunState run;
  try {
    StartRun(run);
    while (running_.load(std::memory_order_acquire)) Cycle(run);
  } catch (...) {
    // Out of memory or threads: this run ends; the next restart tries again.
  }
  StopRun(run);
}

void DnsSdBrowser::StartRun(RunState& run) {
  restartBudget.store(kBrowseStartsPerRun, std::memory_order_release);
  sysdns::Functions system = sysdns::LoadSystemDnsService();
  gSystem.Store(system);
  run.systemBackEnd = system.free != nullptr && system.browse != nullptr &&
                      system.browseCancel != nullptr && system.resolve != nullptr &&
                      system.resolveCancel != nullptr;
  // So that the first cycle starts a system browse at once.
  run.lastBrowseStart = platform::MonotonicSeconds() - 10000.0;
  run.request.version = sysdns::kQueryRequestVersion1;
  run.request.interfaceIndex = 0;
  run.request.queryName = kSystemServiceType;
  run.request.callback = SystemBrowseCallback;
  run.request.context = this;
  run.cancel = {};
  dnssd::ServiceRef browse = nullptr;
  if (dnssd::Browse(&browse, 0, 0, kServiceType, nullptr, BrowseReply, this) == dnssd::kNoError) {
    handles_.push_back(Handle{browse, 0, false, {}});
    handleCount_.store(handles_.size(), std::memory_order_release);
    run.systemBackEnd = false;
  }
  run.listeners = OpenListeners();
}

void DnsSdBrowser::Cycle(RunState& run) {
  // Replies may append handles: the count is read again at every step, so
  // those are served in the same pass.
  for (size_t i = 0; i < handles_.size() && running_.load(std::memory_order_acquire); ++i) {
    dnssd::ServiceRef handle = handles_[i].ref;
    if (handles_[i].finished) continue;
    if (dnssd::WaitReadable(dnssd::RefSockFD(handle), kHandleWaitMs) == 1) {
      dnssd::ProcessResult(handle);
    }
  }
  double now = platform::MonotonicSeconds();
  // No reply may release its own handle: the pass is over now.
  ReleaseFinished(now);
  if (run.systemBackEnd && restartBudget.load(std::memory_order_acquire) > 0 &&
      now - run.lastBrowseStart > kBrowseRestartSeconds) {
    restartBudget.fetch_sub(1, std::memory_order_acq_rel);
    auto browseCancel = gSystem.browseCancel.load(std::memory_order_relaxed);
    if (run.cancel.reserved != 0) browseCancel(&run.cancel);
    run.cancel = {};
    {
      // The cancelled browse says no more; the new one reports afresh.
      std::lock_guard<std::mutex> lock(systemKnownLock_);
      systemKnown_.clear();
    }
    // The result does not matter: a browse that did not start is replaced
    // at the next due time.
    gSystem.browse.load(std::memory_order_relaxed)(&run.request, &run.cancel);
    run.lastBrowseStart = now;
    run.systemBrowseStarted = true;
  }
  MarkPublished(now);
  // The cycle's pause: listening for announcements, which are read as they
  // arrive rather than after it.
  ReceiveAnnouncements(run.listeners, running_, sink_, kSleepSteps * kSleepStepMs);
}

void DnsSdBrowser::StopRun(RunState& run) {
  for (const Handle& handle : handles_) dnssd::RefDeallocate(handle.ref);
  handles_.clear();
  handleCount_.store(0, std::memory_order_release);
  addressLookups_.clear();
  queuedResolves_.clear();
  known_.clear();
  // Once the cancel returns no browse callback runs any more.
  if (run.systemBrowseStarted) gSystem.browseCancel.load(std::memory_order_relaxed)(&run.cancel);
  for (int i = 0; i < kStopWaitSteps && AnyPendingResolve(); ++i) {
    platform::SleepMs(kStopWaitStepMs);
  }
  std::vector<std::unique_ptr<ResolveContext>> rest;
  {
    std::lock_guard<std::mutex> lock(gPendingLock);
    rest.swap(gPendingResolves);
  }
  auto resolveCancel = gSystem.resolveCancel.load(std::memory_order_relaxed);
  for (auto& context : rest) {
    if (resolveCancel != nullptr) resolveCancel(&context->cancel);
  }
  rest.clear();
  // A completion that took its context before the stop finishes its report
  // (the sink is null by now, so it drops it) before this browser may go.
  while (systemReports_.load(std::memory_order_acquire) > 0) platform::SleepMs(1);
  {
    std::lock_guard<std::mutex> lock(systemKnownLock_);
    systemKnown_.clear();
  }
  run.listeners.clear();
  running_.store(false, std::memory_order_release);
}

namespace {
// One service as a browse reply names it, on one interface.
std::string ServiceKey(uint32_t interfaceIndex, const std::string& name, const std::string& regtype,
                       const std::string& domain) {
  return std::to_string(interfaceIndex) + '\n' + name + '\n' + regtype + '\n' + domain;
}
}  // namespace

size_t DnsSdBrowser::LookupsInFlight() const {
  size_t n = 0;
  for (const Handle& h : handles_) {
    if (h.expires != 0 && !h.finished) ++n;
  }
  return n;
}

bool DnsSdBrowser::StartResolve(const ServiceToResolve& service) {
  dnssd::ServiceRef resolve = nullptr;
  if (dnssd::Resolve(&resolve, 0, service.interfaceIndex, service.name.c_str(),
                     service.regtype.c_str(), service.domain.c_str(), ResolveReply,
                     this) != dnssd::kNoError) {
    return false;
  }
  handles_.push_back(
      Handle{resolve, platform::MonotonicSeconds() + kLookupSeconds, false,
             ServiceKey(service.interfaceIndex, service.name, service.regtype, service.domain)});
  handleCount_.store(handles_.size(), std::memory_order_release);
  return true;
}

void DnsSdBrowser::Finish(dnssd::ServiceRef ref) {
  for (Handle& h : handles_) {
    if (h.ref == ref && h.expires != 0) h.finished = true;
  }
}

void DnsSdBrowser::ReleaseFinished(double now) {
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (it->expires == 0 || (!it->finished && now < it->expires)) {
      ++it;
      continue;
    }
    // Answered, or given up: each open handle holds a connection of the
    // library to its daemon.
    dnssd::RefDeallocate(it->ref);
    addressLookups_.erase(it->ref);
    it = handles_.erase(it);
  }
  while (!queuedResolves_.empty() && LookupsInFlight() < kLookupsInFlight) {
    ServiceToResolve next = std::move(queuedResolves_.front());
    queuedResolves_.pop_front();
    StartResolve(next);
  }
  handleCount_.store(handles_.size(), std::memory_order_release);
}

void DnsSdBrowser::BrowseReply(dnssd::ServiceRef, dnssd::Flags flags, uint32_t interfaceIndex,
                               dnssd::Error error, const char* serviceName, const char* regtype,
                               const char* replyDomain, void* context) {
  if (error != dnssd::kNoError || serviceName == nullptr || regtype == nullptr) return;
  auto* browser = static_cast<DnsSdBrowser*>(context);
  try {
    ServiceToResolve service{interfaceIndex, serviceName, regtype,
                             replyDomain != nullptr ? replyDomain : ""};
    std::string key = ServiceKey(interfaceIndex, service.name, service.regtype, service.domain);
    // A service that went away has nothing to resolve, and its phone is no
    // longer heard from through it.
    if ((flags & dnssd::kFlagsAdd) == 0) {
      browser->known_.erase(key);
      return;
    }
    auto known = browser->known_.find(key);
    if (known == browser->known_.end() && browser->known_.size() < kKnownServices) {
      known = browser->known_.emplace(key, KnownService{service, {}, false, 0}).first;
    }
    if (known != browser->known_.end()) known->second.lookedUpAt = platform::MonotonicSeconds();
    browser->ResolveOnce(key, std::move(service));
  } catch (...) {
    // Out of memory: this service waits for the next browse reply.
  }
}

void DnsSdBrowser::ResolveOnce(const std::string& key, ServiceToResolve service) {
  // Once per service and interface at a time, however often it is named.
  for (const Handle& h : handles_) {
    if (h.service == key && !h.finished) return;
  }
  for (const ServiceToResolve& q : queuedResolves_) {
    if (ServiceKey(q.interfaceIndex, q.name, q.regtype, q.domain) == key) return;
  }
  if (LookupsInFlight() < kLookupsInFlight) {
    StartResolve(service);
    return;
  }
  if (queuedResolves_.size() >= kQueuedResolves) queuedResolves_.pop_front();
  queuedResolves_.push_back(std::move(service));
}

void DnsSdBrowser::MarkPublished(double now) {
  if (now - lastMarked_ < 1.0) return;
  lastMarked_ = now;
  link::NetworkPhoneSink* sink = sink_.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  for (auto& [key, known] : known_) {
    if (!known.resolved || sink->PhoneStillPublished(known.id)) continue;
    if (now - known.lookedUpAt < kLookupSeconds) continue;
    known.lookedUpAt = now;
    ResolveOnce(key, known.service);
  }
  std::vector<link::PhoneId> system;
  {
    std::lock_guard<std::mutex> lock(systemKnownLock_);
    for (const auto& [name, count] : systemKnown_) {
      system.push_back(PhoneIdFromServiceName(std::u16string_view(name).substr(0, kIdDigits)));
    }
  }
  // A system browse reports its services again when it is restarted.
  for (const link::PhoneId& id : system) sink->PhoneStillPublished(id);
}

void DnsSdBrowser::ResolveReply(dnssd::ServiceRef ref, dnssd::Flags, uint32_t interfaceIndex,
                                dnssd::Error error, const char* fullName, const char* hostTarget,
                                uint16_t port, uint16_t, const unsigned char*, void* context) {
  auto* browser = static_cast<DnsSdBrowser*>(context);
  // One answer is all a resolve gives: released after this pass, whatever it said.
  browser->Finish(ref);
  if (error != dnssd::kNoError || fullName == nullptr) return;
  try {
    std::string_view name(fullName);
    if (!IsPhoneServiceName(name)) {
      trail::Record(trail::site::kDnsSdNotAPhone);
      return;
    }
    link::PhoneId id = PhoneIdFromServiceName(name.substr(0, kIdDigits));
    for (const Handle& h : browser->handles_) {
      if (h.ref != ref) continue;
      if (auto known = browser->known_.find(h.service); known != browser->known_.end()) {
        known->second.id = id;
        known->second.resolved = true;
      }
      break;
    }
    dnssd::ServiceRef lookup = nullptr;
    if (dnssd::GetAddrInfo(&lookup, 0, interfaceIndex, 0, hostTarget, AddressReply, browser) !=
        dnssd::kNoError) {
      return;
    }
    browser->addressLookups_[lookup] = AddressLookup{port, id};
    browser->handles_.push_back(
        Handle{lookup, platform::MonotonicSeconds() + kLookupSeconds, false, {}});
    browser->handleCount_.store(browser->handles_.size(), std::memory_order_release);
  } catch (...) {
    // Out of memory: this service waits for the next resolve reply. Nothing
    // may unwind into the library.
  }
}

void DnsSdBrowser::AddressReply(dnssd::ServiceRef ref, dnssd::Flags, uint32_t, dnssd::Error error,
                                const char*, const platform::SocketAddress* address, uint32_t,
                                void* context) {
  if (error != dnssd::kNoError || address == nullptr) return;
  auto* browser = static_cast<DnsSdBrowser*>(context);
  auto it = browser->addressLookups_.find(ref);
  if (it == browser->addressLookups_.end()) return;
  // Only the first address of a look-up counts; its handle goes after the pass.
  AddressLookup lookup = it->second;
  browser->addressLookups_.erase(it);
  browser->Finish(ref);
  try {
    browser->Report(lookup.id, kDnsSdPhoneKind, address, lookup.port);
  } catch (...) {
    // Nothing may unwind into the library; the report is lost.
  }
}

void DnsSdBrowser::SystemBrowseCallback(uint32_t status, void* context, sysdns::Record* records) {
  auto* browser = static_cast<DnsSdBrowser*>(context);
  try {
    if (status != sysdns::kSuccess && status != sysdns::kCancelled)
      trail::Record(trail::site::kSystemBrowseFailed);
    for (sysdns::Record* r = records; r != nullptr; r = r->next) {
      if (!IsPhoneServiceName(r->name)) continue;
      if (r->type == sysdns::kTypeSrv) browser->FollowSystemService(r->name, r->ttl != 0);
      auto owned = std::make_unique<ResolveContext>();
      owned->browser = browser;
      owned->name = r->name;
      ResolveContext* resolveContext = owned.get();
      {
        std::lock_guard<std::mutex> lock(gPendingLock);
        // One resolve per instance at a time, and only so many at once: a
        // service passed over here is reported again by a later browse.
        bool pending = gPendingResolves.size() >= kSystemResolvesInFlight;
        for (const auto& c : gPendingResolves) pending = pending || c->name == r->name;
        if (pending) continue;
        gPendingResolves.push_back(std::move(owned));
      }
      sysdns::ResolveRequest request;
      request.version = sysdns::kQueryRequestVersion1;
      request.interfaceIndex = 0;
      request.queryName = r->name.c_str();
      request.callback = SystemResolveCompletion;
      request.context = resolveContext;
      auto resolve = gSystem.resolve.load(std::memory_order_relaxed);
      if (resolve == nullptr ||
          resolve(&request, &resolveContext->cancel) != sysdns::kRequestPending) {
        trail::Record(trail::site::kSystemResolveRefused);
        // Nothing will complete it: it goes now rather than hold a place
        // until the stop.
        std::lock_guard<std::mutex> lock(gPendingLock);
        for (auto it = gPendingResolves.begin(); it != gPendingResolves.end(); ++it) {
          if (it->get() != resolveContext) continue;
          gPendingResolves.erase(it);
          break;
        }
      }
    }
  } catch (...) {
    // Out of memory: the rest of this list is lost.
  }
  auto free = gSystem.free.load(std::memory_order_relaxed);
  if (records != nullptr && free != nullptr) free(records, sysdns::FreeType::kRecordList);
}

void DnsSdBrowser::FollowSystemService(const std::u16string& name, bool found) {
  std::lock_guard<std::mutex> lock(systemKnownLock_);
  auto it = systemKnown_.find(name);
  if (found) {
    if (it != systemKnown_.end()) {
      ++it->second;
    } else if (systemKnown_.size() < kKnownServices) {
      systemKnown_.emplace(name, 1);
    }
  } else if (it != systemKnown_.end() && --it->second <= 0) {
    systemKnown_.erase(it);
  }
}

void DnsSdBrowser::SystemResolveCompletion(uint32_t status, void* context,
                                           sysdns::Instance* instance) {
  DnsSdBrowser* browser = nullptr;
  {
    std::lock_guard<std::mutex> lock(gPendingLock);
    for (auto it = gPendingResolves.begin(); it != gPendingResolves.end(); ++it) {
      if (it->get() != context) continue;
      browser = (*it)->browser;
      // Counted before the lock goes, so a stop that finds the list empty
      // still waits for this report.
      browser->systemReports_.fetch_add(1, std::memory_order_acq_rel);
      gPendingResolves.erase(it);
      break;
    }
  }
  if (browser != nullptr) {
    try {
      if (status == sysdns::kSuccess && instance != nullptr) browser->HandleInstance(*instance);
    } catch (...) {
      // Nothing may unwind into the system thread; the report is lost.
    }
    browser->systemReports_.fetch_sub(1, std::memory_order_acq_rel);
  }
  auto freeInstance = gSystem.freeInstance.load(std::memory_order_relaxed);
  if (instance != nullptr && freeInstance != nullptr) freeInstance(instance);
}

void DnsSdBrowser::HandleInstance(const sysdns::Instance& instance) {
  std::u16string_view name(instance.instanceName);
  if (!IsPhoneServiceName(name)) {
    trail::Record(trail::site::kSystemDnsSdNotAPhone);
    return;
  }
  link::PhoneId id = PhoneIdFromServiceName(name.substr(0, kIdDigits));
  uint16_t port = platform::ToNetworkOrder(instance.port);
  if (instance.ip4Address != nullptr) {
    platform::SocketAddress4 a{};
    a.sin_family = platform::kFamilyIPv4;
    a.sin_port = port;
    a.sin_addr = *instance.ip4Address;
    Report(id, kDnsSdPhoneKind, reinterpret_cast<const platform::SocketAddress*>(&a), port);
  }
  if (instance.ip6Address != nullptr) {
    platform::SocketAddress6 a{};
    a.sin6_family = platform::kFamilyIPv6;
    a.sin6_port = port;
    a.sin6_addr = *instance.ip6Address;
    // A link-local address is reachable only through its interface.
    a.sin6_scope_id = IsLinkLocal(a.sin6_addr) ? instance.interfaceIndex : 0;
    Report(id, kDnsSdPhoneKind, reinterpret_cast<const platform::SocketAddress*>(&a), port);
  }
}

}  // namespace zelvo::discovery
