// A manual-reset event shared by every process of the user that opens the same
// name, like a Windows event in the "Local\" namespace. Kept as a file in the
// runtime directory's sync/ folder, mapped shared: a process-shared condition
// variable, its mutex and the flag.
#pragma once

#include <memory>
#include <string>

namespace zelvo::platform {

class NamedEvent {
 public:
  virtual ~NamedEvent() = default;
  // Waits at most `timeoutMs` for the event to be set. True when it is set.
  virtual bool Wait(int timeoutMs) = 0;
  // Sets the event and wakes every waiter; it stays set until Reset.
  virtual void Set() = 0;
  virtual void Reset() = 0;
};

// `name` may carry the "Local\" prefix. Opens the existing event or creates it
// not signalled. Never null: an event that could not be made fails every Wait
// at once and ignores Set and Reset.
std::unique_ptr<NamedEvent> CreateNamedEvent(const std::string& name);

}  // namespace zelvo::platform
