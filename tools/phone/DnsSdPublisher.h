// Registers the phone's link as a DNS-SD service of type "_zelvowebcam._tcp"
// through the Avahi daemon (libavahi-client). The instance name is the
// phone's id as 32 hex digits, which is how the engine reads the id back.
// Every outcome is one JSON line: "dnssd_registered", or "dnssd_error" when
// the daemon cannot be reached, the name is taken or the daemon goes away;
// the simulator runs on either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PhoneEvent.h"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace zelvo::phone {

inline constexpr char kDnsSdServiceType[] = "_zelvowebcam._tcp";

class DnsSdPublisher {
 public:
  struct Settings {
    std::string instanceName;
    uint16_t port = 0;
    std::string interface;  // empty: every interface
  };

  // Starts the registration on a thread of Avahi's. Null, with `error` set,
  // only when the interface is unknown or Avahi's thread cannot start.
  static std::unique_ptr<DnsSdPublisher> Start(const Settings& settings, JsonLines& log,
                                               std::string* error);
  // Stops Avahi's thread, then withdraws the service.
  ~DnsSdPublisher();
  DnsSdPublisher(const DnsSdPublisher&) = delete;
  DnsSdPublisher& operator=(const DnsSdPublisher&) = delete;

 private:
  struct PollFree {
    void operator()(AvahiThreadedPoll* p) const;
  };
  struct ClientFree {
    void operator()(AvahiClient* c) const;
  };
  struct GroupFree {
    void operator()(AvahiEntryGroup* g) const;
  };

  DnsSdPublisher(const Settings& settings, int interfaceIndex, JsonLines& log);

  // Avahi's callbacks: on Avahi's thread, or on the starting thread inside
  // avahi_client_new before that thread runs.
  static void OnClientState(AvahiClient* client, int state, void* self);
  static void OnGroupState(AvahiEntryGroup* group, int state, void* self);
  void Register(AvahiClient* client);
  void Fail(const std::string& message);

  const Settings settings_;
  const int interfaceIndex_;  // AVAHI_IF_UNSPEC for every interface
  JsonLines& log_;
  // Declared in the order of creation so they are freed in reverse: the
  // group belongs to the client, the client to the poll.
  std::unique_ptr<AvahiThreadedPoll, PollFree> poll_;
  bool pollRunning_ = false;                         // starting thread only
  std::unique_ptr<AvahiClient, ClientFree> client_;  // set before Avahi's thread starts
  // Touched by the callbacks only (so by one thread at a time), and freed
  // after Avahi's thread has stopped.
  std::unique_ptr<AvahiEntryGroup, GroupFree> group_;
};

}  // namespace zelvo::phone
