// The engine library loaded with dlopen, with every export of engine.h looked
// up by name. Loaded and unloaded on the main thread; the function pointers
// are written once by Load and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelvo/engine.h"

namespace zelvo::host {

class EngineExports {
 public:
  // Control exports: the host cannot run without any of them.
  decltype(&::EInitialize) EInitialize = nullptr;
  decltype(&::EUninitialize) EUninitialize = nullptr;
  decltype(&::EOpen) EOpen = nullptr;
  decltype(&::SetCallback) SetCallback = nullptr;
  decltype(&::ButtonEvent) ButtonEvent = nullptr;
  decltype(&::EFocus) EFocus = nullptr;
  decltype(&::ESetActiveIdx) ESetActiveIdx = nullptr;
  decltype(&::ESetBlank) ESetBlank = nullptr;
  decltype(&::ESetVideoFormat) ESetVideoFormat = nullptr;
  decltype(&::ESelectPhone) ESelectPhone = nullptr;
  decltype(&::ERefresh) ERefresh = nullptr;
  decltype(&::ESetPhoneFilter) ESetPhoneFilter = nullptr;  // null in older libraries
  // Preview exports: each may be missing (null); preview commands say so.
  decltype(&::SetSize) SetSize = nullptr;
  decltype(&::SetAlpha) SetAlpha = nullptr;
  decltype(&::SetNumDesiredSamples) SetNumDesiredSamples = nullptr;
  decltype(&::SetAdapter) SetAdapter = nullptr;
  decltype(&::GetBackBufferNoRef) GetBackBufferNoRef = nullptr;
  decltype(&::Render) Render = nullptr;
  decltype(&::Destroy) Destroy = nullptr;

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
