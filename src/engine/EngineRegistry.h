// The four process-wide slots in which engines find each other. An engine
// enters itself while it is built and leaves at the start of its destruction;
// leaving waits until no other thread is using it, so an engine reached
// through the registry stays alive for the whole use.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zelvo::engine {

class Engine;

class EngineRegistry {
 public:
  // One engine per virtual camera the device service makes ("Zelvo Webcam"
  // to "Zelvo Webcam #4").
  static constexpr int kSlots = 4;
  static EngineRegistry& Instance();

  // Constructing thread.
  void Enter(int index, Engine* engine);
  // Destroying thread: empties the slot, then waits for its borrowers.
  void Leave(int index);

  // Any thread. Calls fn(index, engine) for each slot that holds an engine,
  // in index order; with stopAtEmpty the walk ends at the first empty slot.
  // The engine cannot go away during fn. fn may walk the registry again.
  template <class Fn>
  void ForEach(bool stopAtEmpty, Fn&& fn) {
    for (int i = 0; i < kSlots; ++i) {
      Engine* e = Borrow(i);
      if (e == nullptr) {
        if (stopAtEmpty) return;
        continue;
      }
      fn(i, *e);
      Return(i);
    }
  }

 private:
  Engine* Borrow(int index);
  void Return(int index);

  std::mutex lock_;
  std::condition_variable returned_;
  Engine* slots_[kSlots] = {};  // guarded by lock_
  int users_[kSlots] = {};      // guarded by lock_
};

}  // namespace zelvo::engine
