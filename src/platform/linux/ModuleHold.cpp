#include "platform/ModuleHold.h"

#include <dlfcn.h>

namespace zelvo::platform {

ModuleHold::ModuleHold() {
  Dl_info info{};
  // RTLD_NOLOAD: a reference on the object already loaded, found by the
  // file it came from.
  if (dladdr(reinterpret_cast<void*>(&ProcessEnding), &info) != 0 && info.dli_fname != nullptr) {
    module_ = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }
}

ModuleHold::~ModuleHold() {
  if (module_ != nullptr) dlclose(module_);
}

bool ProcessEnding() {
  return false;
}

}  // namespace zelvo::platform
