/*
 * Keeps the shared list of phones that discovery reports fill and link outcomes update, holding
 * every known route to a phone in one entry. A report refreshes the entry with its id in place or,
 * after making room, appends a new one; link outcomes then move its state, scores and retry pause.
 * One mutex guards the list, and notifiers run only after it is released, so a notifier may call
 * back into the directory.
 */
#include "link/PhoneDirectory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/Clock.h"

namespace zelvo::link {
namespace {

void SetNameIfGiven(PhoneEntry& e, const std::string& name) {
  // An empty name means the report carried none, so a name learned earlier survives it.
  if (!name.empty()) e.name = ClampName(name);
}

// The two families are stored side by side, so an IPv4 report leaves a known IPv6 address alone.
// Any family other than IPv4 is copied at the IPv6 size, so the caller's structure must be that
// large.
void SetWifiAddress(PhoneEntry& e, const platform::SocketAddress* address, uint16_t port) {
  if (address == nullptr) return;
  if (address->sa_family == platform::kFamilyIPv4) {
    std::memcpy(&e.wifiAddress4, address, sizeof e.wifiAddress4);
    e.wifiAddress4.sin_port = port;
  } else {
    std::memcpy(&e.wifiAddress6, address, sizeof e.wifiAddress6);
    e.wifiAddress6.sin6_port = port;
  }
}

void SetAdb(PhoneEntry& e, uint16_t port) {
  e.usbLink = true;
  e.adbAddress = platform::Loopback4(port);
}

// A network handle leaves usbLink as it is, and one phone can hold both handles at once.
void SetHandle(PhoneEntry& e, uint32_t handle, bool overUsb) {
  if (overUsb) {
    e.usbHandle = handle;
    e.usbLink = true;
  } else {
    e.netHandle = handle;
  }
}

void Call(const PhoneDirectory::Notify& n) {
  // Calling an empty std::function throws, so this test lets callers pass no notifier.
  if (n) n();
}

}  // namespace

std::string ClampName(const std::string& name) {
  // Without a NUL, find returns npos and min turns that into the full size. Four letters, a NUL
  // and filler give 4 bytes; 300 bytes without a NUL give 255.
  std::string s = name.substr(0, std::min(name.find('\0'), name.size()));
  return s.size() > 255 ? s.substr(0, 255) : s;
}

PhoneDirectory& PhoneDirectory::Instance() {
  // Never destroyed: engine threads and the engines torn down at process
  // exit may still use it after the static destructors have begun.
  static PhoneDirectory& directory = *new PhoneDirectory;
  return directory;
}

// The pointer leads into the vector: adding or erasing an entry can invalidate it, so it must not
// be kept past such a step or past the lock.
PhoneEntry* PhoneDirectory::Find(const PhoneId& id) {
  for (PhoneEntry& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

void PhoneDirectory::PhoneFound(const PhoneId& id, uint32_t kind, const std::string& name,
                                const platform::SocketAddress* address, uint16_t port,
                                const Notify& changed) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A known phone keeps its kind, state and scores. Returning here also skips the notifier, so a
    // mere refresh announces nothing.
    if (PhoneEntry* e = Find(id)) {
      SetWifiAddress(*e, address, port);
      SetNameIfGiven(*e, name);
      e->heardAt = platform::MonotonicSeconds();
      return;
    }
    // With a full list and no entry that may give way, a network report is dropped without a
    // notification.
    if (!MakeRoom(false)) return;
    PhoneEntry e;
    SetWifiAddress(e, address, port);
    e.id = id;
    SetNameIfGiven(e, name);
    e.kind = kind;
    e.heardAt = platform::MonotonicSeconds();
    entries_.push_back(e);
  }
  Call(changed);
}

void PhoneDirectory::PhoneForwarded(const PhoneId& id, uint32_t kind, const std::string& name,
                                    uint16_t port, const Notify& changed) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (PhoneEntry* e = Find(id)) {
      SetAdb(*e, port);
      SetNameIfGiven(*e, name);
      e->heardAt = platform::MonotonicSeconds();
      return;
    }
    // The result needs no check, since it is true for a USB source. If every entry is in use,
    // nothing is evicted and the list grows past the cap.
    MakeRoom(true);
    PhoneEntry e;
    SetAdb(e, port);
    e.id = id;
    SetNameIfGiven(e, name);
    e.kind = kind;
    e.heardAt = platform::MonotonicSeconds();
    entries_.push_back(e);
  }
  Call(changed);
}

// Drops only the adb route. The entry stays listed, even with no route left, until a later purge
// or clean-up removes it.
void PhoneDirectory::PhoneLost(const PhoneId& id) {
  std::lock_guard<std::mutex> lock(lock_);
  if (PhoneEntry* e = Find(id)) {
    e->usbLink = false;
    e->adbAddress = {};
  }
}

void PhoneDirectory::DeviceFound(const PhoneId& id, uint32_t handle, bool overUsb,
                                 const std::string& name, const Notify& changed) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (PhoneEntry* e = Find(id)) {
      SetHandle(*e, handle, overUsb);
      e->usbScore = 5;
      SetNameIfGiven(*e, name);
      e->heardAt = platform::MonotonicSeconds();
      return;
    }
    MakeRoom(true);
    PhoneEntry e;
    SetHandle(e, handle, overUsb);
    e.id = id;
    SetNameIfGiven(e, name);
    e.kind = kKindDefault;
    e.heardAt = platform::MonotonicSeconds();
    entries_.push_back(e);
  }
  Call(changed);
}

void PhoneDirectory::DeviceRemoved(uint32_t handle, const Notify& changed) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (PhoneEntry& e : entries_) {
      if (e.usbHandle == handle) {
        e.usbHandle = 0;
        e.usbLink = false;
      }
      if (e.netHandle == handle) e.netHandle = 0;
    }
  }
  // Purge locks the mutex itself and the mutex is not recursive, so the block above has to end
  // first.
  Purge(changed);
}

void PhoneDirectory::SetState(const PhoneId& id, PhoneState s, const Notify& changed) {
  bool stateChanged = false;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    PhoneEntry* e = Find(id);
    if (e != nullptr) {
      stateChanged = e->state != s;
      // Only leaving Claimed or Live counts as the end of a link; a repeated Idle or LinkFailed
      // does not lengthen the pause.
      bool linkEnded = (e->state == PhoneState::Claimed || e->state == PhoneState::Live) &&
                       (s == PhoneState::Idle || s == PhoneState::LinkFailed);
      if (linkEnded) {
        // A phone whose links keep ending early is claimed again ever more
        // slowly, so that it cannot keep an engine busy reconnecting.
        double now = platform::MonotonicSeconds();
        if (now - e->linkStartedAt >= kLinkLivesSeconds) {
          e->shortLinks = 0;
          e->claimNotBefore = 0.0;
        } else {
          // The n-th short link in a row pauses 2^(n-1) seconds up to the limit: 1, 2, 4, then 4
          // again instead of 8. Capping the count at 30 keeps it from growing without bound.
          e->shortLinks = std::min(e->shortLinks + 1, 30);
          double pause = kFirstRetryPauseSeconds * std::ldexp(1.0, e->shortLinks - 1);
          e->claimNotBefore = now + std::min(pause, kLongestRetryPauseSeconds);
        }
      }
      e->state = s;
      e->heardAt = platform::MonotonicSeconds();
      bool usb = e->LinkCountsAsUsb();
      // The outcome is charged to the path the entry counts as using now, so usbLink must not
      // change before this choice.
      int32_t& score = usb ? e->usbScore : e->wifiScore;
      if (s == PhoneState::Live) {
        // One success wipes out a negative score and otherwise adds two: -7 becomes 0, -1 becomes
        // 0, 0 becomes 2.
        score = score + 1 <= 0 ? 0 : score + 2;
      } else if (s == PhoneState::LinkFailed) {
        int32_t before = score;
        score = score - 1;
        // The score before this failure decides. Starting from 0, eleven failures lead to -11, and
        // the twelfth clears the addresses.
        if (before < -10) {
          // Too many failures on this path: forget its routes.
          if (usb) {
            e->usbLink = false;
            e->adbAddress = {};
          } else {
            e->wifiAddress4 = {};
            e->wifiAddress6 = {};
          }
        }
      }
    }
    // This may erase the entry whose routes were just cleared, so e is not used afterwards. It
    // also runs when the id was unknown.
    removed = PurgeLocked();
  }
  if (removed || (stateChanged && s != PhoneState::Claimed)) Call(changed);
}

// Looks at routes alone: an entry without any goes even while it is claimed or live.
bool PhoneDirectory::PurgeLocked() {
  auto end = std::remove_if(entries_.begin(), entries_.end(),
                            [](const PhoneEntry& e) { return !e.Reachable(); });
  bool removed = end != entries_.end();
  entries_.erase(end, entries_.end());
  return removed;
}

void PhoneDirectory::Purge(const Notify& changed) {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    removed = PurgeLocked();
  }
  if (removed) Call(changed);
}

void PhoneDirectory::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  entries_.clear();
}

void PhoneDirectory::ClearUnconfirmed() {
  std::lock_guard<std::mutex> lock(lock_);
  auto end = std::remove_if(entries_.begin(), entries_.end(),
                            [](const PhoneEntry& e) { return !e.HeldByUsb() && !e.InUse(); });
  entries_.erase(end, entries_.end());
}

// Erasing shifts the entries behind the victim, so callers make room only after Find has come back
// empty and before they append.
bool PhoneDirectory::MakeRoom(bool fromUsb) {
  if (entries_.size() < kMaxPhoneEntries) return true;
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->InUse()) continue;
    // Entries without a USB source go first, then the one heard from longest ago. With a USB entry
    // heard at 10 and network entries at 50 and 40, the one at 40 is chosen.
    if (victim == entries_.end() || (victim->HeldByUsb() && !it->HeldByUsb()) ||
        (victim->HeldByUsb() == it->HeldByUsb() && it->heardAt < victim->heardAt)) {
      victim = it;
    }
  }
  if (victim != entries_.end() && (fromUsb || !victim->HeldByUsb())) {
    entries_.erase(victim);
    return true;
  }
  return fromUsb;
}

bool PhoneDirectory::Heard(const PhoneId& id) {
  std::lock_guard<std::mutex> lock(lock_);
  PhoneEntry* e = Find(id);
  if (e == nullptr) return false;
  e->heardAt = platform::MonotonicSeconds();
  return true;
}

void PhoneDirectory::SetForgetAfter(double seconds) {
  std::lock_guard<std::mutex> lock(lock_);
  forgetAfterSeconds_ = seconds;
}

double PhoneDirectory::ForgetAfter() {
  std::lock_guard<std::mutex> lock(lock_);
  return forgetAfterSeconds_;
}

// The time must come from the same monotonic clock as heardAt. The comparison is strict: with 300
// seconds, an entry heard at 100 stays at 400 and goes just after.
void PhoneDirectory::ForgetStale(double now, const Notify& changed) {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto end = std::remove_if(entries_.begin(), entries_.end(), [&](const PhoneEntry& e) {
      return !e.InUse() && !e.HeldByUsb() && now - e.heardAt > forgetAfterSeconds_;
    });
    removed = end != entries_.end();
    entries_.erase(end, entries_.end());
  }
  if (removed) Call(changed);
}

}  // namespace zelvo::link
