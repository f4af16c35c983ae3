// The phones that engines may claim by themselves, as the host last set
// them (ESetPhoneFilter): by default any phone. A phone key is only the
// first four bytes of a phone's id, and anyone can announce a phone whose
// key is the same as another's, so each key of the list stands for the one
// phone the user chose with it: the phone of that key that is known (or, of
// several, the one that has streamed) when the list is set, the one the host
// selects with it, or else the first of that key to link. Only that id is
// let through; a host's choice (ESelectPhone) is never held back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/PhoneDirectory.h"

namespace zelvo::engine {

class PhoneFilter {
 public:
  static PhoneFilter& Instance();

  // Host thread, no lock held. `keys`: phone keys separated by newlines
  // (a CR before a newline, blanks around a key and empty lines are
  // ignored); null or empty: every phone may be claimed. The keys are
  // matched against the directory as it is now (takes its lock).
  void Set(const char* keys);
  // Directory lock held (Pick): may an engine claim `entry` by itself?
  bool Allows(const link::PhoneEntry& entry) const;
  // Directory lock held: the host chose `id` (ESelectPhone); its key, when
  // it is on the list, stands for this phone from now on.
  void Chosen(const link::PhoneId& id);
  // Receive thread, no lock held: `id` said hello on a link.
  void Linked(const link::PhoneId& id);
  // Any thread: the list is empty (every phone may be claimed).
  bool Off() const;

 private:
  // Filter lock held: binds an unbound key of `id` to it.
  void BindLocked(const link::PhoneId& id);

  // Taken after the directory lock, never before it.
  mutable std::mutex lock_;
  bool on_ = false;  // guarded by lock_
  // Each key of the list and the phone it stands for (all zero: not known
  // yet). Guarded by lock_.
  std::map<std::string, link::PhoneId> keys_;
};

// The keys of a newline-separated list, in order, without repeats.
std::vector<std::string> ParsePhoneKeys(const char* keys);

}  // namespace zelvo::engine
