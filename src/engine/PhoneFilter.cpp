/*
 * Keeps a map from each listed key to one phone id, where an all-zero id means the key is still
 * unbound. Set parses the text and rebuilds the map against the directory; Allows then lets
 * through the bound phone or, while the key is unbound, whichever phone carries it. Linked fills
 * in only an unbound key, while Chosen overwrites an existing binding. Neither adds a key that is
 * not listed.
 */
#include "engine/PhoneFilter.h"

#include <algorithm>

#include "engine/PhoneList.h"

namespace zelvo::engine {

PhoneFilter& PhoneFilter::Instance() {
  static PhoneFilter filter;
  return filter;
}

std::vector<std::string> ParsePhoneKeys(const char* keys) {
  std::vector<std::string> out;
  if (keys == nullptr) return out;
  std::string text(keys);
  size_t at = 0;
  // With <=, a text ending in a newline gets one more turn, whose empty key is dropped; at then
  // becomes size + 1 and ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string key = text.substr(at, end - at);
    const char* blanks = " \t\r";
    size_t first = key.find_first_not_of(blanks);
    key = first == std::string::npos ? ""
                                     : key.substr(first, key.find_last_not_of(blanks) - first + 1);
    if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    at = end + 1;
  }
  return out;
}

void PhoneFilter::Set(const char* keys) {
  std::vector<std::string> list = ParsePhoneKeys(keys);
  link::PhoneDirectory& directory = link::PhoneDirectory::Instance();
  // Held to the end, since only and streamed point into the directory's entries.
  std::lock_guard<std::mutex> d(directory.Lock());
  std::lock_guard<std::mutex> lock(lock_);
  std::map<std::string, link::PhoneId> bound;
  for (const std::string& key : list) {
    link::PhoneId id;
    // A key kept from the list before stands for the same phone.
    if (auto it = keys_.find(key); it != keys_.end()) id = it->second;
    if (id.IsZero()) {
      const link::PhoneEntry* only = nullptr;
      const link::PhoneEntry* streamed = nullptr;
      int count = 0;
      for (const link::PhoneEntry& e : directory.Entries()) {
        if (!PickableKind(e.kind) || e.id.Key() != key) continue;
        ++count;
        only = &e;
        if (e.streamed && streamed == nullptr) streamed = &e;
      }
      // Two phones with the same key, neither of them streamed, leave id zero: the key stays open
      // until Linked or Chosen binds it.
      if (streamed != nullptr) {
        id = streamed->id;
      } else if (count == 1) {
        id = only->id;
      }
    }
    bound[key] = id;
  }
  // A key absent from the new list loses its binding here, so listing it again later starts
  // afresh.
  keys_ = std::move(bound);
  on_ = !keys_.empty();
}

bool PhoneFilter::Allows(const link::PhoneEntry& entry) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (!on_) return true;
  auto it = keys_.find(entry.id.Key());
  return it != keys_.end() && (it->second.IsZero() || it->second == entry.id);
}

void PhoneFilter::Chosen(const link::PhoneId& id) {
  std::lock_guard<std::mutex> lock(lock_);
  // The user's own choice: the key stands for this phone from now on.
  if (auto it = keys_.find(id.Key()); it != keys_.end()) it->second = id;
}

void PhoneFilter::Linked(const link::PhoneId& id) {
  std::lock_guard<std::mutex> lock(lock_);
  BindLocked(id);
}

bool PhoneFilter::Off() const {
  std::lock_guard<std::mutex> lock(lock_);
  return !on_;
}

void PhoneFilter::BindLocked(const link::PhoneId& id) {
  auto it = keys_.find(id.Key());
  if (it != keys_.end() && it->second.IsZero()) it->second = id;
}

}  // namespace zelvo::engine
