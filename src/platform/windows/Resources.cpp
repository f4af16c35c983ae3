// Resources of the library's own module: FindResourceW / LoadResource /
// LockResource on the module that holds this code (engine.dll, or the test
// program it is linked into), resource type RCDATA.
#include <windows.h>
// windows.h names FindResource as a macro for its A/W pair; ours is a plain name.
#undef FindResource

#include "platform/Resources.h"

namespace zelvo::platform {

namespace {

HMODULE OwnModule() {
  HMODULE module = nullptr;
  // The module that contains this function, without taking a reference: the
  // code asking is in it, so it stays loaded for as long as the answer matters.
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

}  // namespace

bool FindResource(int id, const uint8_t** data, size_t* size) {
  if (data == nullptr || size == nullptr || id <= 0 || id > 0xFFFF) return false;
  HMODULE module = OwnModule();
  if (module == nullptr) return false;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (found == nullptr) return false;
  DWORD bytes = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  // A loaded resource is part of the mapped module: it needs no freeing and
  // lives as long as the module.
  const void* locked = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (locked == nullptr) return false;
  *data = static_cast<const uint8_t*>(locked);
  *size = bytes;
  return true;
}

}  // namespace zelvo::platform
