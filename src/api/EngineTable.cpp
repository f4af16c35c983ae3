#include "api/EngineTable.h"

#include "discovery/DnsSdBrowser.h"
#include "engine/PhoneFilter.h"
#include "engine/PhoneList.h"
#include "link/PhoneDirectory.h"
#include "platform/Clock.h"
#include "platform/ModuleHold.h"

namespace zelvo::api {
namespace {
constexpr int kOpenPauseMs = 500;
constexpr int32_t kBrowseRestarts = 10;
}  // namespace

EngineTable& EngineTable::Instance() {
  static EngineTable table;
  return table;
}

EngineTable::~EngineTable() {
  if (hold_) hold_->LeaveLoaded();
  if (platform::ProcessEnding()) {
    // The threads are gone and the loader lock is held: destroying the
    // engines would wait for them for ever. The system frees what they hold.
    for (auto& slot : slots_) (void)slot.release();
    return;
  }
  for (int i = kSlots - 1; i >= 0; --i) slots_[i].reset();
}

engine::Engine* EngineTable::At(uint32_t index) {
  return index < kSlots ? slots_[index].get() : nullptr;
}

void EngineTable::Initialize(int32_t count, ZelvoStatusCallback callback) {
  status_ = callback;
  for (int32_t i = 0; i < count && i < kSlots; ++i) {
    if (!hold_) hold_ = std::make_unique<platform::ModuleHold>();
    if (!slots_[i]) slots_[i] = std::make_unique<engine::Engine>(i, callback);
  }
}

void EngineTable::Uninitialize(uint32_t index) {
  if (At(index) == nullptr) return;
  slots_[index].reset();
  for (const auto& slot : slots_) {
    if (slot) return;
  }
  // The host holds a reference of its own while it calls: this never unloads
  // the library under this code.
  hold_.reset();
}

int32_t EngineTable::Open() {
  int32_t n = openedCount_;
  if (n >= kSlots || !slots_[n]) return -1;
  // Counted before the attempt, so a failed open uses up its turn and the next call moves on.
  openedCount_ = n + 1;
  // Staggers the opens: slot 0 starts at once, slot 3 after 1500 ms.
  platform::SleepMs(n * kOpenPauseMs);
  bool ok = slots_[n]->Open();
  if (status_ != nullptr) status_(n, ok ? ZELVO_STATUS_IDLE : ZELVO_STATUS_OPEN_FAILED);
  return n;
}

void EngineTable::SetActive(uint32_t index) {
  engine::Engine* e = At(index);
  if (e == nullptr) return;
  for (int32_t i = 0; i < openedCount_ && i < kSlots; ++i) {
    if (slots_[i]) slots_[i]->isActive.store(false, std::memory_order_release);
  }
  e->isActive.store(true, std::memory_order_release);
}

void EngineTable::SetBlank(uint8_t blank) {
  for (auto& slot : slots_) {
    if (slot && slot->Output() != nullptr) {
      slot->Output()->blank.store(blank != 0, std::memory_order_release);
    }
  }
}

void EngineTable::Refresh() {
  if (!slots_[0]) return;
  if (discovery::DnsSdBrowser* browser = slots_[0]->Browser()) {
    // Replaces what is left of the budget rather than adding to it.
    browser->restartBudget.store(kBrowseRestarts, std::memory_order_release);
  }
}

void EngineTable::SetPhoneFilter(const char* keys) {
  engine::PhoneFilter::Instance().Set(keys);
  for (auto& slot : slots_) {
    if (slot) slot->Refresh();
  }
}

int32_t EngineTable::PhoneTransport(const std::string& key) {
  link::PhoneDirectory& directory = link::PhoneDirectory::Instance();
  std::lock_guard<std::mutex> lock(directory.Lock());
  for (const link::PhoneEntry& e : directory.Entries()) {
    if (!engine::PickableKind(e.kind) || e.id.Key() != key) continue;
    if (e.usbLink) return ZELVO_TRANSPORT_USB;
    return e.Reachable() ? ZELVO_TRANSPORT_NETWORK : ZELVO_TRANSPORT_UNKNOWN;
  }
  return ZELVO_TRANSPORT_UNKNOWN;
}

}  // namespace zelvo::api
