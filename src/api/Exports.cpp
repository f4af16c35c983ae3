// The exported control functions. Each checks its engine index and hands over
// to the engine; nothing may throw across this boundary.
#include <exception>
#include <string>

#include "api/EngineTable.h"
#include "zelvo/engine.h"

using zelvo::api::EngineTable;

namespace {

// Runs fn and swallows whatever it throws. A result has to be written through a captured variable,
// as fn's return value is dropped.
template <class Fn>
void Guarded(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    // The host cannot be told; the call simply has no effect.
  }
}

}  // namespace

extern "C" {

// A repeated call fills only the empty slots, so engines already made keep their first callback,
// while the table's own status callback is replaced. A count above four, say 6, makes four
// engines.
__attribute__((visibility("default"))) void EInitialize(int32_t count,
                                                        ZelvoStatusCallback callback) {
  Guarded([&] { EngineTable::Instance().Initialize(count, callback); });
}

__attribute__((visibility("default"))) void EUninitialize(uint32_t engine) {
  Guarded([&] { EngineTable::Instance().Uninitialize(engine); });
}

__attribute__((visibility("default"))) int32_t EOpen(void) {
  // Stays -1 if Open throws, the same answer as when the next slot holds no engine.
  int32_t result = -1;
  Guarded([&] { result = EngineTable::Instance().Open(); });
  return result;
}

__attribute__((visibility("default"))) void SetCallback(
    uint32_t engine, ZelvoStateCallback state, ZelvoVideoSizeCallback videoSize,
    ZelvoPhoneListCallback phoneList, ZelvoUiRelayACallback relayA, ZelvoUiRelayBCallback relayB,
    ZelvoUiRelayCCallback relayC, ZelvoUiRelayDCallback relayD) {
  Guarded([&] {
    if (auto* e = EngineTable::Instance().At(engine)) {
      e->SetCallbacks(state, videoSize, phoneList, relayA, relayB, relayC, relayD);
    }
  });
}

// An index passed as -1 arrives as 4294967295, for which At gives null, so the event is dropped.
__attribute__((visibility("default"))) void ButtonEvent(uint32_t engine, int32_t control,
                                                        int32_t value) {
  Guarded([&] {
    if (auto* e = EngineTable::Instance().At(engine)) e->SendButton(control, value);
  });
}

__attribute__((visibility("default"))) void EFocus(uint32_t engine, float x, float y) {
  Guarded([&] {
    if (auto* e = EngineTable::Instance().At(engine)) e->SendFocus(x, y);
  });
}

// An unknown index leaves the active engine as it is, since SetActive checks the index before it
// clears the flags.
__attribute__((visibility("default"))) void ESetActiveIdx(uint32_t engine) {
  Guarded([&] { EngineTable::Instance().SetActive(engine); });
}

__attribute__((visibility("default"))) void ESetBlank(uint8_t blank) {
  Guarded([&] { EngineTable::Instance().SetBlank(blank); });
}

__attribute__((visibility("default"))) void ESetVideoFormat(uint32_t engine, int32_t formatIndex) {
  Guarded([&] {
    if (auto* e = EngineTable::Instance().At(engine)) e->SetVideoFormat(formatIndex);
  });
}

__attribute__((visibility("default"))) void ESelectPhone(uint32_t engine, const char* phoneKey) {
  Guarded([&] {
    auto* e = EngineTable::Instance().At(engine);
    // The null check comes first because building a std::string from a null pointer is undefined
    // behaviour.
    if (e != nullptr && phoneKey != nullptr) e->SelectByKey(std::string(phoneKey));
  });
}

__attribute__((visibility("default"))) void ESetPhoneFilter(const char* keys) {
  Guarded([&] { EngineTable::Instance().SetPhoneFilter(keys); });
}

__attribute__((visibility("default"))) int32_t EPhoneTransport(const char* phoneKey) {
  int32_t transport = ZELVO_TRANSPORT_UNKNOWN;
  Guarded([&] {
    if (phoneKey != nullptr) transport = EngineTable::PhoneTransport(std::string(phoneKey));
  });
  return transport;
}

__attribute__((visibility("default"))) void ERefresh(void) {
  // Reaches engine 0's browser alone; without that engine nothing happens.
  Guarded([&] { EngineTable::Instance().Refresh(); });
}

}  // extern "C"
