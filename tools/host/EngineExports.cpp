#include "EngineExports.h"

#include <dlfcn.h>

#include <type_traits>

namespace zelvo::host {

void EngineExports::Closer::operator()(void* handle) const {
#if defined(__SANITIZE_ADDRESS__)
  // The leak check runs at exit: a library unloaded before it would leave
  // its allocations without names, and what its globals still hold would
  // count as lost. Sanitized builds keep it loaded.
  (void)handle;
#else
  dlclose(handle);
#endif
}

bool EngineExports::Load(const std::string& path, std::string* error,
                         std::vector<std::string>* missingPreview) {
  Unload();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the engine library: " + std::string(why != nullptr ? why : path);
    return false;
  }
  handle_.reset(handle);
  std::string missingControl;
  auto find = [&](auto& fn, const char* name, bool required) {
    dlerror();  // clear, so a stale message is not taken for this lookup's
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (fn != nullptr) return;
    if (required) {
      missingControl += missingControl.empty() ? name : std::string(", ") + name;
    } else {
      missingPreview->push_back(name);
    }
  };
#define ZELVO_FIND_CONTROL(name) find(name, #name, true);
#define ZELVO_FIND_PREVIEW(name) find(name, #name, false);
  ZELVO_CONTROL_EXPORTS(ZELVO_FIND_CONTROL)
  ZELVO_PREVIEW_EXPORTS(ZELVO_FIND_PREVIEW)
#undef ZELVO_FIND_CONTROL
#undef ZELVO_FIND_PREVIEW
  if (!missingControl.empty()) {
    *error = path + " lacks the engine export(s) " + missingControl;
    Unload();
    return false;
  }
  return true;
}

void EngineExports::Unload() {
  // Nulls every pointer, then the handle's deleter closes the library.
  *this = EngineExports();
}

}  // namespace zelvo::host
