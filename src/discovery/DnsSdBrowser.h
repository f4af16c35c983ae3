// Finds phones on the local network: DNS-SD browsing for "_zelvowebcam._tcp"
// and the multicast announcement listeners, on one discovery thread. Owned
// by engine 0.
//
// Two DNS-SD back-ends, both optional: the DNS-SD client library
// (platform/DnsSdLibrary.h), preferred, whose browse, resolve and address
// look-up replies all run on the discovery thread; and the system DNS
// service (platform/SystemDnsService.h), used only when the library cannot
// start a browse, whose callbacks run on the system's thread.
//
// Every resolve and address look-up costs the back-end a connection to its
// daemon, so each is released as soon as its answer has been used or its
// time has run out, and only a few are open at once; the browse stays for
// the whole run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/PhoneId.h"
#include "link/PhoneSinks.h"
#include "platform/DnsSdLibrary.h"
#include "platform/SystemDnsService.h"

namespace zelvo::discovery {

inline constexpr int32_t kBrowseStartsPerRun = 10;
inline constexpr uint32_t kDnsSdPhoneKind = 7;
// Resolves and address look-ups of the DNS-SD library open at once; each
// costs the library a connection to its daemon (and, with Avahi's, a thread).
// Further services wait in a queue of their own, the oldest dropped first.
inline constexpr size_t kLookupsInFlight = 8;
inline constexpr size_t kQueuedResolves = 32;
// A resolve or address look-up with no usable answer by then is given up.
inline constexpr double kLookupSeconds = 10.0;
// System resolves pending at once; a service found beyond that waits for a
// later system browse, which reports it again.
inline constexpr size_t kSystemResolvesInFlight = 16;
// Services a browse has reported and not said went, followed at once (per
// back-end): while a browse knows a phone's service, the phone counts as
// heard from, about once a second. Services beyond this are not followed.
inline constexpr size_t kKnownServices = 64;

// A phone's service name: longer than 32 characters with "." at position
// 32, the first 32 being the hexadecimal digits of its PhoneId.
bool IsPhoneServiceName(std::string_view name);
bool IsPhoneServiceName(std::u16string_view name);
// Byte i from characters 2i and 2i+1 read as base 16, either case; reading
// stops at the first character that is not a digit, so a pair without a
// leading digit gives 0. UTF-16 characters count by their low byte.
link::PhoneId PhoneIdFromServiceName(std::string_view name);
link::PhoneId PhoneIdFromServiceName(std::u16string_view name);

class DnsSdBrowser {
 public:
  DnsSdBrowser() = default;
  // Stops the run.
  ~DnsSdBrowser();
  DnsSdBrowser(const DnsSdBrowser&) = delete;
  DnsSdBrowser& operator=(const DnsSdBrowser&) = delete;

  // Engine 0's host thread or worker, never the discovery thread: stops the
  // discovery thread (waiting for it), then, with a sink, starts it anew
  // reporting to that sink. With none it only stops.
  void Restart(link::NetworkPhoneSink* sink);

  // How many more times the system DNS-SD browse may be started again; set
  // to 10 by ERefresh on the host thread (release), spent by the discovery
  // thread.
  std::atomic<int32_t> restartBudget{0};

  // True while a run goes on (any thread).
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // How many system resolves are pending, process-wide (any thread; tests).
  static size_t PendingSystemResolves();
  // How many DNS-SD library handles the run holds, the browse included
  // (the discovery thread only, or once the run has stopped; tests).
  size_t OpenHandles() const { return handleCount_.load(std::memory_order_acquire); }

 private:
  struct AddressLookup {
    uint16_t port = 0;  // network byte order
    link::PhoneId id;
  };
  // A DNS-SD library handle of the run.
  struct Handle {
    platform::dnssd::ServiceRef ref = nullptr;
    double expires = 0;     // MonotonicSeconds when it is given up; 0: never (the browse)
    bool finished = false;  // its answer has been used: released after the pass
    std::string service;    // a resolve's service (ServiceKey); empty otherwise
  };
  // A service that a browse reply named, to be resolved.
  struct ServiceToResolve {
    uint32_t interfaceIndex = 0;
    std::string name, regtype, domain;
  };
  // A service the library's browse knows: its phone once a resolve named
  // it, and when it was last looked up (MonotonicSeconds).
  struct KnownService {
    ServiceToResolve service;
    link::PhoneId id;
    bool resolved = false;
    double lookedUpAt = 0;
  };
  struct RunState;

  // The discovery thread.
  void Run();
  void StartRun(RunState& run);
  void Cycle(RunState& run);
  void StopRun(RunState& run);
  // The DNS-SD library's handles, on the discovery thread: resolves and
  // look-ups open now; a resolve started (false when the library refused);
  // the handle of `ref` marked finished; finished and expired handles
  // released and queued services started in their place.
  size_t LookupsInFlight() const;
  bool StartResolve(const ServiceToResolve& service);
  // Resolves `service` (ServiceKey `key`) unless a resolve of it is open or
  // queued; queued while kLookupsInFlight are open, the oldest dropped.
  void ResolveOnce(const std::string& key, ServiceToResolve service);
  void Finish(platform::dnssd::ServiceRef ref);
  void ReleaseFinished(double now);
  // The discovery thread, about once a second: every phone whose service a
  // browse still knows counts as heard from; one the directory no longer
  // holds (forgotten while it stayed published) is looked up again, at
  // most once per kLookupSeconds.
  void MarkPublished(double now);
  // Any thread: to the sink, when one is set at that moment.
  void Report(const link::PhoneId& id, uint32_t kind, const platform::SocketAddress* address,
              uint16_t port);

  // The DNS-SD library's chain, on the discovery thread inside ProcessResult.
  static void BrowseReply(platform::dnssd::ServiceRef ref, platform::dnssd::Flags flags,
                          uint32_t interfaceIndex, platform::dnssd::Error error,
                          const char* serviceName, const char* regtype, const char* replyDomain,
                          void* context);
  static void ResolveReply(platform::dnssd::ServiceRef ref, platform::dnssd::Flags flags,
                           uint32_t interfaceIndex, platform::dnssd::Error error,
                           const char* fullName, const char* hostTarget, uint16_t port,
                           uint16_t txtLength, const unsigned char* txtRecord, void* context);
  static void AddressReply(platform::dnssd::ServiceRef ref, platform::dnssd::Flags flags,
                           uint32_t interfaceIndex, platform::dnssd::Error error,
                           const char* hostName, const platform::SocketAddress* address,
                           uint32_t ttl, void* context);

  // The system chain, on system threads.
  static void SystemBrowseCallback(uint32_t status, void* context,
                                   platform::sysdns::Record* records);
  static void SystemResolveCompletion(uint32_t status, void* context,
                                      platform::sysdns::Instance* instance);
  void HandleInstance(const platform::sysdns::Instance& instance);
  // A system thread: the current browse reports the service `name` found
  // or gone.
  void FollowSystemService(const std::u16string& name, bool found);

  std::mutex restartLock_;  // serialises Restart
  std::thread thread_;      // guarded by restartLock_
  // Written by Restart (release), read by the discovery and system threads
  // (acquire) once per step or report.
  std::atomic<link::NetworkPhoneSink*> sink_{nullptr};
  std::atomic<bool> running_{false};
  // System completions that took their context and may still report; the
  // stop waits for them (acq_rel / acquire).
  std::atomic<int32_t> systemReports_{0};

  // The discovery thread only.
  std::vector<Handle> handles_;
  std::map<platform::dnssd::ServiceRef, AddressLookup> addressLookups_;
  std::deque<ServiceToResolve> queuedResolves_;
  std::map<std::string, KnownService> known_;  // by ServiceKey
  double lastMarked_ = 0;                      // MonotonicSeconds of MarkPublished

  // The system browse's services: instance full name to how many times the
  // current browse reported it found, less the times it reported it gone
  // (once per interface and family). Emptied when that browse is cancelled.
  std::mutex systemKnownLock_;
  std::map<std::u16string, int> systemKnown_;  // guarded by systemKnownLock_
  // handles_.size(), for other threads (release / acquire).
  std::atomic<size_t> handleCount_{0};
};

}  // namespace zelvo::discovery
