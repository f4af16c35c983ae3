// A mutex shared by every process of the user that opens the same name, like a
// Windows mutex in the "Local\" namespace. Kept as a file in the runtime
// directory's sync/ folder, mapped shared, holding a process-shared robust mutex.
#pragma once

#include <memory>
#include <string>

namespace zelvo::platform {

class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  // Waits at most `timeoutMs` for the mutex. True when it is now held.
  // A mutex left held by a process that died is taken over.
  virtual bool Lock(int timeoutMs) = 0;
  virtual void Unlock() = 0;
};

// `name` may carry the "Local\" prefix, which is dropped. Opens the existing
// object or creates it, not owned. Never null: an object that could not be
// made refuses every Lock.
std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name);

}  // namespace zelvo::platform
