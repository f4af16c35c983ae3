#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace zelvo::platform {

namespace {

// Further Windows error numbers the store gives.
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorInvalidParameter = 87;
constexpr long kErrorDiskFull = 112;
constexpr long kErrorRegistryCorrupt = 1015;
constexpr long kErrorRegistryIoFailed = 1016;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// A value file larger than this is not a value this store wrote.
constexpr off_t kMaxValueFile = 64 * 1024 * 1024;

long FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorInvalidParameter;
    default:
      return kErrorRegistryIoFailed;
  }
}

// A key path component or value name becomes one file name: it must stay one
// (no '/', no NUL) and must not lead out of its folder ("..", ".").
bool IsSafeName(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

UniqueFd Adopt(int fd) {
  return UniqueFd(Fd(fd));
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The store itself: every operation works on the files below `root`, so a
// store holds nothing but the (immutable) root and is safe from any thread.
// Concurrent writers of one value each rename a complete file into place.
class FileSettingsStore final : public SettingsStore {
 public:
  explicit FileSettingsStore(std::string root) : root_(std::move(root)) {}

  long CreateKey(const std::string& keyPath) override {
    std::string folder;
    if (!KeyFolder(keyPath, &folder)) return kErrorInvalidParameter;
    if (MakeDirectories(folder, kFolderMode)) return kErrorSuccess;
    // A value file standing where a folder should be is not a usable key.
    return errno == ENOTDIR ? kErrorAccessDenied : FromErrno(errno);
  }

  long OpenKey(const std::string& keyPath) override {
    std::string folder;
    if (!KeyFolder(keyPath, &folder)) return kErrorInvalidParameter;
    if (keyPath.empty()) return kErrorSuccess;  // HKEY_CURRENT_USER itself always exists
    return IsDirectory(folder) ? kErrorSuccess : kErrorFileNotFound;
  }

  long ReadString(const std::string& keyPath, const std::string& name, char* buffer,
                  size_t capacity) override {
    std::string file;
    if (!ValueFile(keyPath, name, &file) || (buffer == nullptr && capacity > 0)) {
      return kErrorInvalidParameter;
    }
    if (capacity > 0) buffer[0] = '\0';
    std::string bytes;
    long result = ReadValueFile(file, &bytes);
    if (result != kErrorSuccess) return result;
    return DecodeStringValue(bytes, buffer, capacity);
  }

  long WriteValue(const std::string& keyPath, const std::string& name, uint32_t type,
                  const void* data, size_t size) override {
    std::string folder, file;
    if (!KeyFolder(keyPath, &folder) || !ValueFile(keyPath, name, &file) ||
        (data == nullptr && size > 0) || size > UINT32_MAX) {
      return kErrorInvalidParameter;
    }
    if (keyPath.empty()) {
      MakeDirectories(folder, kFolderMode);
    } else if (!IsDirectory(folder)) {
      return kErrorFileNotFound;  // a value is written into an existing key
    }
    std::string bytes(4 + size, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(type >> (8 * i));
    if (size > 0) std::memcpy(bytes.data() + 4, data, size);

    // Write the whole value beside its final name, then rename it into place.
    std::string temp = folder + "/.zelvo-tmp-XXXXXX";
    UniqueFd fd = Adopt(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return FromErrno(errno);
    bool written =
        fchmod(fd.get().value, kFileMode) == 0 &&
        WriteAll(fd.get().value, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
        fsync(fd.get().value) == 0;
    int error = errno;
    fd.reset();
    if (!written || rename(temp.c_str(), file.c_str()) != 0) {
      if (written) error = errno;
      unlink(temp.c_str());
      // A subkey folder of the same name cannot be replaced by a value.
      return error == EISDIR ? kErrorAccessDenied : FromErrno(error);
    }
    return kErrorSuccess;
  }

  long DeleteValue(const std::string& keyPath, const std::string& name) override {
    std::string file;
    if (!ValueFile(keyPath, name, &file)) return kErrorInvalidParameter;
    if (unlink(file.c_str()) == 0) return kErrorSuccess;
    // A subkey folder of that name is not a value.
    return errno == EISDIR ? kErrorFileNotFound : FromErrno(errno);
  }

 private:
  // The key's folder; false when the path has an unusable component.
  bool KeyFolder(const std::string& keyPath, std::string* folder) const {
    *folder = root_ + "/registry/HKEY_CURRENT_USER";
    if (keyPath.empty()) return true;
    size_t start = 0;
    while (true) {
      size_t end = keyPath.find('\\', start);
      std::string component = keyPath.substr(start, end - start);
      if (!IsSafeName(component)) return false;
      *folder += "/" + component;
      if (end == std::string::npos) return true;
      start = end + 1;
    }
  }

  bool ValueFile(const std::string& keyPath, const std::string& name, std::string* file) const {
    if (!IsSafeName(name) || !KeyFolder(keyPath, file)) return false;
    *file += "/" + name;
    return true;
  }

  static long ReadValueFile(const std::string& file, std::string* bytes) {
    UniqueFd fd = Adopt(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return FromErrno(errno);
    struct stat info {};
    if (fstat(fd.get().value, &info) != 0) return FromErrno(errno);
    if (S_ISDIR(info.st_mode)) return kErrorFileNotFound;  // a subkey, not a value
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxValueFile) return kErrorRegistryCorrupt;
    bytes->clear();
    char chunk[4096];
    while (true) {
      ssize_t n = read(fd.get().value, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FromErrno(errno);
      if (n == 0) return kErrorSuccess;
      bytes->append(chunk, static_cast<size_t>(n));
      if (static_cast<off_t>(bytes->size()) > kMaxValueFile) return kErrorRegistryCorrupt;
    }
  }

  const std::string root_;
};

// Looks the settings directory up on every call, so a change of
// XDG_CONFIG_HOME takes effect at once. Stateless: safe from any thread.
class DefaultStore final : public SettingsStore {
 public:
  long CreateKey(const std::string& keyPath) override { return Current().CreateKey(keyPath); }
  long OpenKey(const std::string& keyPath) override { return Current().OpenKey(keyPath); }
  long ReadString(const std::string& keyPath, const std::string& name, char* buffer,
                  size_t capacity) override {
    return Current().ReadString(keyPath, name, buffer, capacity);
  }
  long WriteValue(const std::string& keyPath, const std::string& name, uint32_t type,
                  const void* data, size_t size) override {
    return Current().WriteValue(keyPath, name, type, data, size);
  }
  long DeleteValue(const std::string& keyPath, const std::string& name) override {
    return Current().DeleteValue(keyPath, name);
  }

 private:
  static FileSettingsStore Current() { return FileSettingsStore(SettingsDirectory()); }
};

}  // namespace

SettingsStore& DefaultSettingsStore() {
  static DefaultStore store;
  return store;
}

long DecodeStringValue(const std::string& bytes, char* buffer, size_t capacity) {
  if (buffer == nullptr && capacity > 0) return kErrorInvalidParameter;
  if (capacity > 0) buffer[0] = '\0';
  if (bytes.size() < 4) return kErrorRegistryCorrupt;
  uint32_t type = static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
  if (type != kRegSz) return kErrorUnsupportedType;
  size_t dataSize = bytes.size() - 4;
  // Text stored without its terminator is read as if it had one.
  bool terminated = dataSize > 0 && bytes.back() == '\0';
  size_t needed = terminated ? dataSize : dataSize + 1;
  if (needed > capacity) return kErrorMoreData;
  std::memcpy(buffer, bytes.data() + 4, dataSize);
  if (!terminated) buffer[dataSize] = '\0';
  return kErrorSuccess;
}

std::unique_ptr<SettingsStore> MakeFileSettingsStore(const std::string& root) {
  return std::make_unique<FileSettingsStore>(root);
}

}  // namespace zelvo::platform
