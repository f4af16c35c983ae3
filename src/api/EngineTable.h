// The process-wide table of engines that the exports work on. It has no lock
// of its own: EInitialize and EUninitialize never run at the same time as
// another export (the host's side of the contract). While it holds an
// engine it holds the library loaded (a host's FreeLibrary or dlclose then
// leaves the engines running); at process exit it stops them, or on
// Windows, where their threads are gone by then, leaves them to the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/Engine.h"
#include "platform/ModuleHold.h"

namespace zelvo::api {

class EngineTable {
 public:
  static constexpr int kSlots = 4;
  // The table behind the exports.
  static EngineTable& Instance();
  // Tests make tables of their own; one at a time, as engines register by index.
  EngineTable() = default;
  ~EngineTable();
  EngineTable(const EngineTable&) = delete;
  EngineTable& operator=(const EngineTable&) = delete;

  // Host thread. The engine in a slot, or null for an index above 3 or an empty slot.
  engine::Engine* At(uint32_t index);

  void Initialize(int32_t count, ZelvoStatusCallback callback);
  void Uninitialize(uint32_t index);
  int32_t Open();
  void SetActive(uint32_t index);
  void SetBlank(uint8_t blank);
  void Refresh();
  // ESetPhoneFilter: the phones engines may claim by themselves; then every
  // open engine looks again.
  void SetPhoneFilter(const char* keys);
  // EPhoneTransport: from the phone directory, under its lock. Any thread.
  static int32_t PhoneTransport(const std::string& key);

 private:
  std::unique_ptr<engine::Engine> slots_[kSlots];
  std::unique_ptr<platform::ModuleHold> hold_;  // while any slot holds an engine
  int32_t openedCount_ = 0;                     // EOpen calls that found an engine; only grows
  ZelvoStatusCallback status_ = nullptr;
};

}  // namespace zelvo::api
