// The engine library loaded with dlopen, with every export of engine.h looked
// up by name. Loaded and unloaded on the main thread; the function pointers
// are written once by Load and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "EngineExportList.h"
#include "zelvo/engine.h"

namespace zelvo::host {

class EngineExports {
 public:
  // Control exports: the host cannot run without any of them.
  ZELVO_CONTROL_EXPORTS(ZELVO_EXPORT_POINTER)
  // Preview exports: each may be missing (null); preview commands say so.
  ZELVO_PREVIEW_EXPORTS(ZELVO_EXPORT_POINTER)

  // Opens the library (RTLD_NOW | RTLD_LOCAL) and looks up every export.
  // False with a one-line `error` when the library cannot be loaded or a
  // control export is missing; the names of missing preview exports go to
  // `missingPreview`.
  bool Load(const std::string& path, std::string* error, std::vector<std::string>* missingPreview);

  // dlclose; every pointer above is null afterwards.
  void Unload();

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Closer> handle_;
};

}  // namespace zelvo::host
