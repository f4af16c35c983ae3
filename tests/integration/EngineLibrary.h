// The engine library as a host sees it: loaded with dlopen, every export
// looked up by name. Each test runs the library in a child process of its
// own, because the library's engine table lives as long as the process.
#pragma once

#include <dlfcn.h>

#include <functional>
#include <string>

#include "host/EngineExportList.h"
#include "peers/PeerSupport.h"  // ThreadCount
#include "zelvo/engine.h"

namespace zelvo::test {

struct EngineLibrary {
  void* handle = nullptr;
  // The exports every host needs (the list zelvo-host uses too).
  ZELVO_CONTROL_EXPORTS(ZELVO_EXPORT_POINTER)

  // Loads ZELVO_BUILD_DIR/lib/libengine.so; false (with `error`) when it or an
  // export is missing.
  bool Load(std::string* error);
  void Unload();
};

// Runs `body` in a forked child and returns what it wrote to `out` (one
// line per fact), or a line starting with "child failed" when it crashed,
// exited non-zero or ran past `timeoutSeconds`.
std::string RunInChild(const std::function<void(FILE* out)>& body, int timeoutSeconds);

// Puts an `adb` that knows no device first on PATH (in `folder`), so that
// engine 0's USB bridge finds its tool and records no failure of its own.
void UseQuietAdb(const std::string& folder);

}  // namespace zelvo::test
