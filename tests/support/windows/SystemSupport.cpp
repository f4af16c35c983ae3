#include "support/SystemSupport.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zelvo::test {

namespace {

constexpr const char* kTrailKey = "Software\\Zelvo\\webcam";
constexpr const char* kTrailValue = "erd";

}  // namespace

void SetVariable(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

void UnsetVariable(const std::string& name) {
  // An empty value removes the variable.
  _putenv_s(name.c_str(), "");
}

// The value under HKEY_CURRENT_USER\Software\Zelvo\webcam, read with the
// ANSI call: REG_SZ data comes back as 8-bit text with its terminator however
// it was written, as the file-backed store keeps it.
std::string ReadStoredTrail(const std::string&) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kTrailKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  DWORD type = 0;
  DWORD size = 0;
  std::string stored;
  if (RegQueryValueExA(key, kTrailValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExA(key, kTrailValue, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      for (int i = 0; i < 4; ++i) stored.push_back(static_cast<char>((type >> (8 * i)) & 0xFF));
      stored.append(reinterpret_cast<const char*>(data.data()), size);
    }
  }
  RegCloseKey(key);
  return stored;
}

void ForgetStoredTrail() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kTrailKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, kTrailValue);
  RegCloseKey(key);
}

}  // namespace zelvo::test
