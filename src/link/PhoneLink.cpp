/*
 * Connects an engine's transports with the shared phone directory. Transport reports become
 * directory states and LinkLost calls, phone messages are checked for length and passed to the
 * engine's hooks, and discovery reports go straight to the directory. The transport pointers sit
 * behind their own mutex; sending and stopping work on a copied or moved-out reference, so that
 * mutex is never held during a slow call.
 */
#include "link/PhoneLink.h"

#include "link/Commands.h"
#include "link/WireFormat.h"
#include "platform/SocketLibrary.h"

namespace zelvo::link {
namespace {

PhoneDirectory& Directory() {
  return PhoneDirectory::Instance();
}

// The end of a link to one of the phones whose id is a small number
// (00..04 then fifteen zero bytes) counts as a failure.
bool IsSmallId(const PhoneId& id) {
  // An all-zero id passes this test too.
  for (int i = 1; i < 16; ++i) {
    if (id.bytes[i] != 0) return false;
  }
  return id.bytes[0] <= 4;
}

}  // namespace

PhoneLink::PhoneLink(int32_t engineIndex) : engineIndex_(engineIndex) {
  if (engineIndex_ == 0) {
    // Engine 0 starts the socket library before any of its components can
    // open a socket, and releases it after the last of them has gone (the
    // end of this class's destructor). A failed start leaves every socket
    // call to fail and record its own failure.
    socketLibraryStarted_ = platform::StartSocketLibrary() == 0;
  }
}

// Transports go first because their threads use both the directory and the sockets. The derived
// engine is already destroyed here, so hooks no longer reach it; transports that may still report
// have to be destroyed before this point.
PhoneLink::~PhoneLink() {
  DestroyUsbmuxTransport();
  DestroyTcpTransport();
  if (engineIndex_ == 0) Directory().Clear();
  if (socketLibraryStarted_) platform::StopSocketLibrary();
}

// The captured pointer stays valid because the directory calls the notifier before its operation
// returns and does not store it. DirectoryChanged therefore runs on the calling thread.
PhoneDirectory::Notify PhoneLink::ChangedNotifier() {
  return [this] { DirectoryChanged(); };
}

void PhoneLink::FirstMessage(Transport& transport) {
  Directory().SetState(transport.Id(), PhoneState::Live, ChangedNotifier());
}

void PhoneLink::Failed(Transport& transport) {
  // The hook runs while the directory still shows the old state; in Ended the new state is
  // recorded first.
  LinkLost(true);
  Directory().SetState(transport.Id(), PhoneState::LinkFailed, ChangedNotifier());
}

void PhoneLink::Ended(Transport& transport) {
  // LinkFailed costs the path a point and Idle does not, but LinkLost gets false either way.
  PhoneState s = IsSmallId(transport.Id()) ? PhoneState::LinkFailed : PhoneState::Idle;
  Directory().SetState(transport.Id(), s, ChangedNotifier());
  LinkLost(false);
}

void PhoneLink::SendErrorReport(Transport& transport) {
  ReportErrorTrail(transport);
}

void PhoneLink::Message(Transport& transport, const uint8_t* m, int32_t length) {
  if (length < 4) return;
  // Messages too short for the fields their handler reads are ignored.
  switch (HeaderType(m)) {
    case kBasicHello: {
      // The hook runs before the reply here. For kHello the reply leaves first, so it precedes
      // anything OnHello sends.
      OnBasicHello(transport, m, length);
      SendErrorReport(transport);
      auto reply = BuildBasicHelloReply();
      transport.Send(reply.data(), static_cast<int32_t>(reply.size()));
      break;
    }
    case kHello: {
      auto reply = BuildHelloReply();
      transport.Send(reply.data(), static_cast<int32_t>(reply.size()));
      SendErrorReport(transport);
      OnHello(transport, m, length);
      break;
    }
    case kVideoPacket:
      // The payload starts after the 4-byte header and a float. A message of exactly 8 bytes
      // passes with an empty payload.
      if (length >= 8) OnVideo(m + 8, length - 8, GetF32(m + 4));
      break;
    case kAudioPacket:
      if (length >= 8) {
        int samples = audio_.Decode(m + 8, length - 8);
        if (samples > 0) OnAudioSamples(audio_.Samples(), samples * 2);
      }
      break;
    case kFrameAck:
      // This hook and the next two get the whole message with its length and have to check the
      // size themselves.
      OnType09(m, length);
      break;
    case kUnnamed0E:
      OnType0E(m, length);
      break;
    case kUnnamed05:
      OnType05(m, length);
      break;
    case kGoodbye:
      // Goodbye records Idle even for a small id. The transport keeps running, so its own Ended
      // can follow and LinkLost can come twice.
      Directory().SetState(transport.Id(), PhoneState::Idle, ChangedNotifier());
      LinkLost(false);
      break;
    case kControl:
      if (length >= 12) OnControl(GetI32(m + 4), GetI32(m + 8));
      break;
    case kUiRelayA:
      // The relay hooks receive no length; this check is their guarantee of 20 readable bytes.
      if (length >= 20) OnUiRelayA(m);
      break;
    case kUiRelayB:
      if (length >= 20) OnUiRelayB(m);
      break;
    case kUiRelayC:
      if (length >= 20) OnUiRelayC(m);
      break;
    case kUiRelayD:
      if (length >= 20) OnUiRelayD(m);
      break;
    case kPhoneAnnouncement: {
      if (length < kAnnouncementLength) break;
      PhoneId announced = PhoneId::FromBytes(m + 4);
      uint32_t kind = GetU16(m + 20);
      // The name field is 256 bytes; keep it terminated.
      std::string name(reinterpret_cast<const char*>(m + 24), 255);
      name = ClampName(name);
      {
        // Entries may only be walked with the lock held. The block ends before DirectoryChanged,
        // which could otherwise deadlock by using the directory.
        std::lock_guard<std::mutex> lock(Directory().Lock());
        for (PhoneEntry& e : Directory().Entries()) {
          // Both the announced id and the id this link was opened with are updated, as the two may
          // differ. Unlike a discovery report, an empty name here replaces the old one.
          if (e.id == announced || e.id == transport.Id()) {
            e.name = name;
            e.kind = kind;
          }
        }
      }
      DirectoryChanged();
      break;
    }
    default:
      break;  // 0x0D and unknown types
  }
}

void PhoneLink::PhoneFound(const PhoneId& id, uint32_t kind, const std::string& name,
                           const platform::SocketAddress* address, uint16_t port) {
  Directory().PhoneFound(id, kind, name, address, port, ChangedNotifier());
}

bool PhoneLink::PhoneStillPublished(const PhoneId& id) {
  return Directory().Heard(id);
}

void PhoneLink::DeviceFound(const PhoneId& id, uint32_t handle, bool overUsb,
                            const std::string& name) {
  Directory().DeviceFound(id, handle, overUsb, name, ChangedNotifier());
}

void PhoneLink::DeviceRemoved(uint32_t handle) {
  Directory().DeviceRemoved(handle, ChangedNotifier());
}

void PhoneLink::PhoneForwarded(const PhoneId& id, uint32_t kind, const std::string& name,
                               uint16_t localPort) {
  Directory().PhoneForwarded(id, kind, name, localPort, ChangedNotifier());
}

void PhoneLink::PhoneLost(const PhoneId& id) {
  Directory().PhoneLost(id);
}

std::shared_ptr<Transport> PhoneLink::ActiveTransport() const {
  std::lock_guard<std::mutex> lock(activeLock_);
  return active_;
}

bool PhoneLink::SendToPhone(const void* bytes, int32_t length) {
  // The copied reference keeps the transport alive if another thread destroys it during the send,
  // and a blocked send does not hold up activeLock_.
  std::shared_ptr<Transport> t = ActiveTransport();
  return t && t->Send(bytes, length);
}

bool PhoneLink::SetActiveTransport(Transport& transport) {
  std::lock_guard<std::mutex> lock(activeLock_);
  // A transport already moved out by a destroy call matches neither pointer, so its late hello
  // cannot make it active again.
  if (tcp_.get() == &transport) {
    active_ = tcp_;
  } else if (usbmux_.get() == &transport) {
    active_ = usbmux_;
  } else {
    return false;
  }
  return true;
}

void PhoneLink::ClearActiveTransport() {
  std::lock_guard<std::mutex> lock(activeLock_);
  active_.reset();
}

// An empty slot or a transport for another phone yields a zero id.
PhoneId PhoneLink::DestroyTcpTransport(const PhoneId& only) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lock(activeLock_);
    if (!only.IsZero() && tcp_ && !(tcp_->Id() == only)) return {};
    t = std::move(tcp_);
    if (active_ == t) active_.reset();
  }
  if (!t) return {};
  // Stop can wait for the receive thread, which may itself be waiting for activeLock_ in
  // SetActiveTransport. Stopping inside the block above could deadlock.
  t->Stop();
  return t->Id();
}

PhoneId PhoneLink::DestroyUsbmuxTransport(const PhoneId& only) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lock(activeLock_);
    if (!only.IsZero() && usbmux_ && !(usbmux_->Id() == only)) return {};
    t = std::move(usbmux_);
    if (active_ == t) active_.reset();
  }
  if (!t) return {};
  t->Stop();
  return t->Id();
}

}  // namespace zelvo::link
