#include "platform/SettingsStore.h"

#include "platform/windows/Text.h"

namespace zelvo::platform {
namespace {

// The registry under HKEY_CURRENT_USER. Each call opens the key it needs
// and closes it again, so the store holds nothing between calls and any
// thread may use it.
class RegistryStore final : public SettingsStore {
 public:
  long CreateKey(const std::string& keyPath) override {
    HKEY key = nullptr;
    LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, WideText(keyPath).c_str(), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                             nullptr, &key, nullptr);
    if (r == ERROR_SUCCESS) RegCloseKey(key);
    return r;
  }

  long OpenKey(const std::string& keyPath) override {
    HKEY key = nullptr;
    LONG r = Open(keyPath, KEY_READ, &key);
    if (r == ERROR_SUCCESS) RegCloseKey(key);
    return r;
  }

  long ReadString(const std::string& keyPath, const std::string& name, char* buffer,
                  size_t capacity) override {
    if (capacity > 0) buffer[0] = '\0';
    HKEY key = nullptr;
    LONG r = Open(keyPath, KEY_READ, &key);
    if (r != ERROR_SUCCESS) return r;
    // RegGetValueA takes REG_SZ only (ERROR_UNSUPPORTED_TYPE for other
    // types), converts it to the ANSI code page and always ends it in a
    // terminator, or says ERROR_MORE_DATA when that does not fit.
    DWORD size = static_cast<DWORD>(capacity);
    r = RegGetValueA(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS && capacity > 0) buffer[0] = '\0';
    return r;
  }

  long WriteValue(const std::string& keyPath, const std::string& name, uint32_t type,
                  const void* data, size_t size) override {
    HKEY key = nullptr;
    LONG r = Open(keyPath, KEY_SET_VALUE, &key);
    if (r != ERROR_SUCCESS) return r;
    std::wstring valueName = WideText(name);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The stored text is 8-bit (terminator included in `size`); the
      // registry keeps UTF-16, so it is converted as RegSetValueExA would.
      std::wstring wide = WideText(std::string(static_cast<const char*>(data), size));
      r = RegSetValueExW(key, valueName.c_str(), 0, type,
                         reinterpret_cast<const BYTE*>(wide.data()),
                         static_cast<DWORD>(wide.size() * sizeof(wchar_t)));
    } else {
      r = RegSetValueExW(key, valueName.c_str(), 0, type, static_cast<const BYTE*>(data),
                         static_cast<DWORD>(size));
    }
    RegCloseKey(key);
    return r;
  }

  long DeleteValue(const std::string& keyPath, const std::string& name) override {
    HKEY key = nullptr;
    LONG r = Open(keyPath, KEY_SET_VALUE, &key);
    if (r != ERROR_SUCCESS) return r;
    r = RegDeleteValueW(key, WideText(name).c_str());
    RegCloseKey(key);
    return r;
  }

 private:
  static LONG Open(const std::string& keyPath, REGSAM access, HKEY* key) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, WideText(keyPath).c_str(), 0, access, key);
  }
};

static_assert(kRegSz == REG_SZ && kRegDword == REG_DWORD);
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND && kErrorMoreData == ERROR_MORE_DATA &&
              kErrorUnsupportedType == ERROR_UNSUPPORTED_TYPE);

}  // namespace

SettingsStore& DefaultSettingsStore() {
  static RegistryStore store;
  return store;
}

}  // namespace zelvo::platform
