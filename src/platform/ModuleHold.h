// The engine library's hold on its own module, and whether the process is
// ending. While engines or the preview exist their threads run the
// library's code: a host that unloads the library then (FreeLibrary,
// dlclose) must not unmap it, nor make it stop those threads inside the
// loader's lock (on Windows the threads could never end there: each needs
// that lock to end).
#pragma once

namespace zelvo::platform {

// One reference on the module that holds this code (engine.dll,
// libengine.so; the program itself when linked into one), taken when made
// and let go when destroyed. While one exists, the host's own unload only
// drops its reference. Made and destroyed on the host's thread.
class ModuleHold {
 public:
  ModuleHold();
  ~ModuleHold();
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;

  // Keeps the reference for the rest of the process: for the owners'
  // destructors at exit, where letting it go could unmap the library under
  // the code that runs them (a host that unloaded it already).
  void LeaveLoaded() { module_ = nullptr; }

 private:
  void* module_ = nullptr;  // the reference, or null when none could be had
};

// True while the system takes the process down with the library still
// loaded: on Windows the DLLs' detach at process exit, when every other
// thread is already gone (waiting for one would wait for ever) and system
// libraries such as Direct3D may be half torn down; what is left then is
// left to the system. False on Linux, where exit() runs the destructors
// with every thread still running, so the engines are stopped as usual.
// Any thread.
bool ProcessEnding();

}  // namespace zelvo::platform
