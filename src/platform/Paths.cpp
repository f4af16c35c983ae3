#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zelvo::platform {

namespace {

constexpr const char* kFolderName = "zelvo-webcam";
constexpr unsigned kPrivateMode = 0700;

// The variable's value when it names an absolute path (relative or empty
// values are ignored, as the XDG base directory rules ask), trailing slashes
// removed; empty otherwise.
std::string AbsoluteFromEnvironment(const char* variable) {
  const char* value = getenv(variable);
  if (value == nullptr || value[0] != '/') return {};
  std::string path = value;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string HomeDirectory() {
  std::string home = AbsoluteFromEnvironment("HOME");
  if (!home.empty()) return home;
  // No usable HOME: ask the password database (re-entrant form, any thread).
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return "/";
  home = found->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home.empty() ? "/" : home;
}

// `folder`/`name`, without doubling the slash of the root folder.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Both folders may be asked for from any thread; the environment is read on
// every call (it must not be changed while another thread reads it).
std::string RuntimeDirectory() {
  std::string base = AbsoluteFromEnvironment("XDG_RUNTIME_DIR");
  std::string path = base.empty()
                         ? "/tmp/" + std::string(kFolderName) + "-" + std::to_string(getuid())
                         : Join(base, kFolderName);
  MakeDirectories(path, kPrivateMode);
  return path;
}

std::string SettingsDirectory() {
  std::string base = AbsoluteFromEnvironment("XDG_CONFIG_HOME");
  if (base.empty()) base = Join(HomeDirectory(), ".config");
  std::string path = Join(base, kFolderName);
  MakeDirectories(path, kPrivateMode);
  return path;
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // Walk the components from the top, creating each missing one. A folder
  // made here gets exactly `mode` (mkdir alone would let the umask narrow it).
  size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;  // "/" or a doubled slash
    if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
      chmod(prefix.c_str(), static_cast<mode_t>(mode));
      continue;
    }
    int error = errno;
    // An existing folder is fine even where we could not have created it.
    if (IsDirectory(prefix)) continue;
    errno = error == EEXIST ? ENOTDIR : error;
    return false;
  }
  return IsDirectory(path);
}

}  // namespace zelvo::platform
