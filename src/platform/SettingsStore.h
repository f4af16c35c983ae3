// The settings store: a registry of keys and typed values kept as files.
//
// A key is a folder below <settings directory>/registry/HKEY_CURRENT_USER/, its
// path's backslashes turned into folder separators. A value is a file in that
// folder named after the value: the type as a 32-bit little-endian number,
// then the data as stored. Writes go through a temporary file and a rename, so
// a reader never sees half a value. Other tools read these files: keep the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::platform {

// Windows value types and error numbers, as the store reports them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegDword = 4;
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorMoreData = 234;
inline constexpr long kErrorUnsupportedType = 1630;

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Creates the key (and its parents) when missing. Error number, 0 on success.
  virtual long CreateKey(const std::string& keyPath) = 0;
  // 0 when the key exists, kErrorFileNotFound when it does not.
  virtual long OpenKey(const std::string& keyPath) = 0;
  // Reads a REG_SZ value into `buffer` (capacity bytes, terminator included).
  // 0 on success; kErrorFileNotFound when missing; kErrorUnsupportedType when
  // the value has another type; kErrorMoreData when text and terminator need
  // more than `capacity` bytes (the buffer then holds an empty string).
  virtual long ReadString(const std::string& keyPath, const std::string& name, char* buffer,
                          size_t capacity) = 0;
  // Stores a value of any type with its data as given.
  virtual long WriteValue(const std::string& keyPath, const std::string& name, uint32_t type,
                          const void* data, size_t size) = 0;
  // Deletes a value; kErrorFileNotFound when there is none.
  virtual long DeleteValue(const std::string& keyPath, const std::string& name) = 0;
};

// A value file's bytes (type word, then data) read as REG_SZ into `buffer`
// (capacity bytes, terminator included), with ReadString's results, and
// 1015 (registry corrupt) when the file is too short to hold a type.
long DecodeStringValue(const std::string& bytes, char* buffer, size_t capacity);

// The store under SettingsDirectory() (looked up afresh on every call). Any thread.
SettingsStore& DefaultSettingsStore();

// A file-backed store rooted at `root` (the folder that holds registry/).
std::unique_ptr<SettingsStore> MakeFileSettingsStore(const std::string& root);

}  // namespace zelvo::platform
