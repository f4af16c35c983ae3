// The one process-wide list of phones that discovery has found, shared by all
// engines: every route to each phone, its name, kind, link state and the two
// scores that decide between USB and Wi-Fi.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/PhoneId.h"
#include "platform/SocketAddress.h"

namespace zelvo::link {

enum class PhoneState : int32_t { Idle = 0, LinkFailed = 1, Claimed = 2, Live = 3 };

inline constexpr uint32_t kKindDefault = 7;  // entries made from usbmuxd or DNS-SD
// An entry that is neither claimed nor live and has not been heard from for
// this long is forgotten, unless a USB source (adb, usbmuxd) still holds a
// route to it: those say themselves when the phone goes. A DNS-SD browse
// that still knows a phone counts as hearing from it. Five minutes: a phone
// asleep or off the Wi-Fi for a while keeps its place in the host's list,
// and one that left does not stay there long.
inline constexpr double kForgetAfterSeconds = 300.0;
// At most this many entries: anyone on the network can announce phones.
// More phones than one network shows, and few enough that a flood of
// made-up announcements costs little memory and a short list.
inline constexpr size_t kMaxPhoneEntries = 64;

struct PhoneEntry {
  uint32_t kind = 0;
  PhoneId id;
  std::string name;                         // at most 255 bytes
  platform::SocketAddress4 wifiAddress4{};  // family 0 = none; port in network byte order
  platform::SocketAddress6 wifiAddress6{};  // family 0 = none
  uint32_t netHandle = 0;                   // usbmuxd handle over the network; 0 = none
  uint32_t usbHandle = 0;                   // usbmuxd handle over USB; 0 = none
  bool usbLink = false;                     // reachable over USB (adb forward or usbmuxd USB)
  platform::SocketAddress4 adbAddress{};    // 127.0.0.1 and the adb forward port; family 0 = none
  PhoneState state = PhoneState::Idle;
  int32_t wifiScore = 0;
  int32_t usbScore = 0;
  // Reconnection pace of a phone whose links keep ending early: when its
  // last link was claimed (MonotonicSeconds), how many links in a row ended
  // within kLinkLivesSeconds, and the time before which no engine claims it
  // by itself (0: any time). A host's choice (ESelectPhone) is not held back.
  double linkStartedAt = 0.0;
  int32_t shortLinks = 0;
  double claimNotBefore = 0.0;
  // MonotonicSeconds of the last report that named it or of its last link
  // outcome.
  double heardAt = 0;

  bool Reachable() const {
    return wifiAddress4.sin_family != 0 || wifiAddress6.sin6_family != 0 ||
           adbAddress.sin_family != 0 || usbHandle != 0 || netHandle != 0;
  }
  // A link to this phone counts as USB when it is of kind 2 and usbLink is set.
  bool LinkCountsAsUsb() const { return kind == 2 && usbLink; }
  // A USB source holds a route to it.
  bool HeldByUsb() const { return adbAddress.sin_family != 0 || usbHandle != 0 || netHandle != 0; }
  // Claimed or live: in use by an engine.
  bool InUse() const { return state == PhoneState::Claimed || state == PhoneState::Live; }
};

// A link that lasts this long counts as one that lived: the next failure
// is retried at the normal pace again. Five seconds: longer than a phone
// takes to say hello and send its first pictures, so such a link worked.
inline constexpr double kLinkLivesSeconds = 5.0;
// The pause before a phone is claimed again after its n-th short link in a
// row: doubling from about a second (the engines' re-check pace) up to this.
inline constexpr double kFirstRetryPauseSeconds = 1.0;
// 1, 2, 4 s: a phone whose links keep failing costs one attempt every 4 s
// at most, and one that recovers is linked again within 4 s.
inline constexpr double kLongestRetryPauseSeconds = 4.0;

// Keeps the first 255 bytes of a name.
std::string ClampName(const std::string& name);

// All operations that take the lock themselves say so; the others must be
// called with Lock() held. Notifications (`changed`) are always called after
// the lock is released.
class PhoneDirectory {
 public:
  using Notify = std::function<void()>;

  static PhoneDirectory& Instance();

  std::mutex& Lock() { return lock_; }
  // Lock held: the entries in insertion order.
  std::vector<PhoneEntry>& Entries() { return entries_; }
  // Lock held: the first entry with the id, or null.
  PhoneEntry* Find(const PhoneId& id);

  // Each takes the lock. `changed` is called (lock released) when a new entry
  // was added, or as the operation says.
  void PhoneFound(const PhoneId& id, uint32_t kind, const std::string& name,
                  const platform::SocketAddress* address, uint16_t portNetworkOrder,
                  const Notify& changed);
  void PhoneForwarded(const PhoneId& id, uint32_t kind, const std::string& name, uint16_t port,
                      const Notify& changed);
  void PhoneLost(const PhoneId& id);
  void DeviceFound(const PhoneId& id, uint32_t handle, bool overUsb, const std::string& name,
                   const Notify& changed);
  // Purges afterwards.
  void DeviceRemoved(uint32_t handle, const Notify& changed);
  // Records a link outcome with its score effect; purges; notifies when the
  // state changed to anything but Claimed.
  void SetState(const PhoneId& id, PhoneState state, const Notify& changed);
  // Removes unreachable entries; notifies when any was removed.
  void Purge(const Notify& changed);
  // Removes every entry.
  void Clear();
  // Removes every entry except those that discovery would not report
  // again: entries with a USB route (adb forward or usbmuxd handle; their
  // bridges report a device once) and entries an engine is linking or
  // linked to (Claimed or Live). Network announcements bring back the rest.
  void ClearUnconfirmed();
  // Takes the lock: the entry with the id counts as heard from now. False
  // when there is none.
  bool Heard(const PhoneId& id);
  // Forgets the entries not heard from since `now` minus the forget
  // interval that are neither in use nor held by a USB source; notifies
  // when any was. Engine 0's worker calls it about once a second.
  void ForgetStale(double now, const Notify& changed);
  // Take the lock: the forget interval, kForgetAfterSeconds unless set
  // (tests shorten it).
  void SetForgetAfter(double seconds);
  double ForgetAfter();

 private:
  // Lock held; true when anything was removed.
  bool PurgeLocked();
  // Lock held: room for one more entry. At the cap, the entry heard from
  // longest ago that is not in use goes, one reached only over the network
  // before one that a USB source holds (which only a USB source's new entry
  // may push out). True when there is room; a USB source's new entry is
  // never turned away.
  bool MakeRoom(bool fromUsb);

  std::mutex lock_;
  std::vector<PhoneEntry> entries_;                  // guarded by lock_
  double forgetAfterSeconds_ = kForgetAfterSeconds;  // guarded by lock_
};

}  // namespace zelvo::link
