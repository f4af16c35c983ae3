/*
 * Publishes one service through Avahi and logs how it went. Start builds the event loop, then the
 * client, then starts the loop's thread; from there the work is driven by callbacks. A running
 * client leads to Register, which fills and commits an entry group, and the group's own callback
 * reports the final outcome. A host rename empties the group, and the next running state fills it
 * again.
 */
#include "DnsSdPublisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

namespace zelvo::phone {

void DnsSdPublisher::PollFree::operator()(AvahiThreadedPoll* p) const {
  avahi_threaded_poll_free(p);
}
void DnsSdPublisher::ClientFree::operator()(AvahiClient* c) const {
  avahi_client_free(c);
}
void DnsSdPublisher::GroupFree::operator()(AvahiEntryGroup* g) const {
  avahi_entry_group_free(g);
}

// `log` is kept by reference, so it must outlive the publisher.
DnsSdPublisher::DnsSdPublisher(const Settings& settings, int interfaceIndex, JsonLines& log)
    : settings_(settings), interfaceIndex_(interfaceIndex), log_(log) {}

std::unique_ptr<DnsSdPublisher> DnsSdPublisher::Start(const Settings& settings, JsonLines& log,
                                                      std::string* error) {
  int index = AVAHI_IF_UNSPEC;
  if (!settings.interface.empty()) {
    index = static_cast<int>(if_nametoindex(settings.interface.c_str()));
    // if_nametoindex gives 0 for an unknown name, which cannot be confused with AVAHI_IF_UNSPEC
    // (-1).
    if (index == 0) {
      *error = "no network interface named \"" + settings.interface + "\"";
      return nullptr;
    }
  }
  // The callbacks get this object's address as `self`; it stays the same when the unique_ptr is
  // moved to the caller.
  std::unique_ptr<DnsSdPublisher> p(new DnsSdPublisher(settings, index, log));
  p->poll_.reset(avahi_threaded_poll_new());
  if (!p->poll_) {
    *error = "cannot set up Avahi's event loop";
    return nullptr;
  }
  int rc = 0;
  // Without AVAHI_CLIENT_NO_FAIL a missing daemon is an answer at once.
  p->client_.reset(avahi_client_new(
      avahi_threaded_poll_get(p->poll_.get()), static_cast<AvahiClientFlags>(0),
      [](AvahiClient* c, AvahiClientState state, void* self) {
        OnClientState(c, static_cast<int>(state), self);
      },
      p.get(), &rc));
  if (!p->client_) {
    p->Fail(std::string("cannot reach the Avahi daemon: ") + avahi_strerror(rc));
    // Still a non-null result with `error` unset: the failure is only logged. The thread was not
    // started, so the destructor skips the stop.
    return p;
  }
  if (avahi_threaded_poll_start(p->poll_.get()) < 0) {
    *error = "cannot start Avahi's thread";
    return nullptr;
  }
  // Set only after a successful start, because the destructor must not stop a thread that never
  // ran.
  p->pollRunning_ = true;
  return p;
}

DnsSdPublisher::~DnsSdPublisher() {
  // Stopping waits for the thread to finish, so no callback can touch the members while they are
  // freed. For the same reason the publisher must not be destroyed from one of its own callbacks.
  if (pollRunning_) avahi_threaded_poll_stop(poll_.get());
  // The members go now: the group (withdrawing the service), the client, the poll.
}

void DnsSdPublisher::Fail(const std::string& message) {
  Json e = PhoneEvent("dnssd_error");
  e["name"] = settings_.instanceName;
  e["type"] = kDnsSdServiceType;
  e["message"] = message;
  log_.Write(e);
}

void DnsSdPublisher::OnClientState(AvahiClient* client, int state, void* self) {
  auto* p = static_cast<DnsSdPublisher*>(self);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // This can run inside avahi_client_new, before client_ is assigned, so the client is passed
      // on from the callback's argument.
      p->Register(client);
      return;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is renaming its host; the service comes back once it runs again.
      if (p->group_) avahi_entry_group_reset(p->group_.get());
      return;
    case AVAHI_CLIENT_FAILURE:
      p->Fail(std::string("Avahi client failed: ") + avahi_strerror(avahi_client_errno(client)));
      return;
    default:
      return;
  }
}

void DnsSdPublisher::OnGroupState(AvahiEntryGroup* group, int state, void* self) {
  auto* p = static_cast<DnsSdPublisher*>(self);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      Json e = PhoneEvent("dnssd_registered");
      e["name"] = p->settings_.instanceName;
      e["type"] = kDnsSdServiceType;
      e["port"] = p->settings_.port;
      e["interface"] = p->settings_.interface.empty() ? "any" : p->settings_.interface;
      p->log_.Write(e);
      return;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
      // The engine reads the id from the name, so another name will not do.
      p->Fail("another service already has the name " + p->settings_.instanceName);
      return;
    case AVAHI_ENTRY_GROUP_FAILURE:
      p->Fail(std::string("registration failed: ") +
              avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      return;
    default:
      return;
  }
}

void DnsSdPublisher::Register(AvahiClient* client) {
  if (!group_) {
    group_.reset(avahi_entry_group_new(
        client,
        [](AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
          OnGroupState(g, static_cast<int>(state), self);
        },
        this));
    // group_ stays null here, so a later running state tries to create it again.
    if (!group_) {
      Fail(std::string("cannot create an entry group: ") +
           avahi_strerror(avahi_client_errno(client)));
      return;
    }
  }
  // After a reset the group object remains but is empty, so it is filled anew; a group that still
  // holds the service is left alone, which avoids adding it twice.
  if (!avahi_entry_group_is_empty(group_.get())) return;
  int rc = avahi_entry_group_add_service(
      group_.get(), interfaceIndex_, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
      settings_.instanceName.c_str(), kDnsSdServiceType, nullptr, nullptr, settings_.port, nullptr);
  if (rc < 0) {
    Fail(std::string("cannot add the service: ") + avahi_strerror(rc));
    return;
  }
  // Success here only means the request was accepted; whether the name was registered or collided
  // arrives later in OnGroupState.
  rc = avahi_entry_group_commit(group_.get());
  if (rc < 0) Fail(std::string("cannot publish the service: ") + avahi_strerror(rc));
}

}  // namespace zelvo::phone
