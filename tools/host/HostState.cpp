/*
 * Keeps the last reports of up to four engines under one mutex and tells callers whether a new
 * report differs from the stored one. The reporting methods compare and store within one lock
 * hold, so two threads cannot both see the same change as new. The host's own calls set values the
 * same way but return nothing. Describe turns it all into text under the same lock, so its lines
 * show one moment.
 */
#include "HostState.h"

#include "EventWriter.h"

namespace zelvo::host {

// An empty status compares unequal to every code, so the first report returns true without a
// separate check.
bool HostState::Status(int32_t engine, int32_t code) {
  if (!Valid(engine)) return true;
  std::lock_guard<std::mutex> lock(lock_);
  Engine& e = engines_[engine];
  bool changed = e.status != code;
  e.status = code;
  return changed;
}

bool HostState::Control(int32_t engine, int32_t control, int32_t value) {
  if (!Valid(engine)) return true;
  std::lock_guard<std::mutex> lock(lock_);
  // try_emplace leaves an existing entry alone, so `it->second` below is still the old value to
  // compare with.
  auto [it, added] = engines_[engine].controls.try_emplace(control, value);
  if (added) return true;
  bool changed = it->second != value;
  it->second = value;
  return changed;
}

bool HostState::VideoSize(int32_t engine, int32_t width, int32_t height) {
  if (!Valid(engine)) return true;
  std::lock_guard<std::mutex> lock(lock_);
  Engine& e = engines_[engine];
  bool changed = e.width != width || e.height != height;
  e.width = width;
  e.height = height;
  return changed;
}

bool HostState::Phone(int32_t engine, int32_t position, const char* key, const char* name,
                      int32_t connected) {
  if (!Valid(engine) || position < 0 || position >= 64) return true;
  PhoneItem item{key != nullptr ? key : "", name != nullptr ? name : "", connected};
  std::lock_guard<std::mutex> lock(lock_);
  Engine& e = engines_[engine];
  // Position 0 turns the finished list into the one to compare with. With A, B before, a new A, B
  // returns false twice, and a C at position 2 returns true because the earlier list had two
  // items.
  if (position == 0) {
    e.previous = std::move(e.phones);
    e.phones.clear();
  }
  const auto at = static_cast<size_t>(position);
  // A position that arrives ahead of its turn leaves empty items in the gap, which later calls can
  // fill.
  if (e.phones.size() <= at) e.phones.resize(at + 1);
  e.phones[at] = item;
  return at >= e.previous.size() || e.previous[at] != item;
}

std::optional<int32_t> HostState::LastStatus(int32_t engine) const {
  if (!Valid(engine)) return std::nullopt;
  std::lock_guard<std::mutex> lock(lock_);
  return engines_[engine].status;
}

void HostState::Opened(int32_t engine) {
  if (!Valid(engine)) return;
  std::lock_guard<std::mutex> lock(lock_);
  engines_[engine].opened = true;
}

void HostState::Uninitialised(int32_t engine) {
  if (!Valid(engine)) return;
  std::lock_guard<std::mutex> lock(lock_);
  engines_[engine].uninitialised = true;
}

void HostState::Format(uint32_t engine, int32_t index) {
  if (engine >= kEngines) return;
  std::lock_guard<std::mutex> lock(lock_);
  engines_[engine].format = index;
}

void HostState::Blank(uint8_t blank) {
  std::lock_guard<std::mutex> lock(lock_);
  blank_ = blank;
}

void HostState::Active(uint32_t engine) {
  std::lock_guard<std::mutex> lock(lock_);
  active_ = engine;
}

std::string HostState::Describe(int32_t engines) const {
  std::lock_guard<std::mutex> lock(lock_);
  std::string text;
  for (int32_t i = 0; i < engines && i < kEngines; ++i) {
    const Engine& e = engines_[i];
    text += "engine " + std::to_string(i) + ": ";
    // Nothing clears these two flags, so this one has to be tested first: an engine that was
    // opened and then uninitialised has both set.
    if (e.uninitialised) {
      text += "uninitialised";
    } else if (!e.opened) {
      text += "not opened";
    } else if (!e.status) {
      text += "opened";
    } else {
      text += "status " + std::to_string(*e.status) + " (" + StatusName(*e.status) + ")";
    }
    text += ", format " + std::to_string(e.format);
    if (e.width != 0 || e.height != 0) {
      text += ", video " + std::to_string(e.width) + "x" + std::to_string(e.height);
    }
    for (const auto& [control, value] : e.controls) {
      text += ", control " + std::to_string(control) + " = " + std::to_string(value);
    }
    text += "\n";
    for (size_t p = 0; p < e.phones.size(); ++p) {
      const PhoneItem& phone = e.phones[p];
      text += "engine " + std::to_string(i) + ": " +
              PhoneText(static_cast<int32_t>(p), phone.key.c_str(), phone.name.c_str(),
                        phone.connected) +
              "\n";
    }
  }
  text += "blank " + std::to_string(blank_) + ", active engine ";
  text += active_ ? std::to_string(*active_) : std::string("none");
  text += "\n";
  return text;
}

}  // namespace zelvo::host
