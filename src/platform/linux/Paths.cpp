#include "platform/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/UniqueFd.h"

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

// Makes `path` (mode 0700) in a folder that others may write to, or takes
// the one there, when it is a real folder of this user that nobody else may
// enter; false with the reason otherwise. The folder is looked at through a
// descriptor opened without following a link, so what is checked is what is
// there; in a sticky folder such as /tmp nobody else can then rename or
// remove it.
bool ClaimPrivateFolder(const std::string& path, std::string* refusal) {
  bool made = mkdir(path.c_str(), static_cast<mode_t>(kPrivateMode)) == 0;
  if (!made && errno != EEXIST) {
    *refusal = path + " cannot be created: " + strerror(errno);
    return false;
  }
  UniqueFd fd(Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!fd) {
    int error = errno;
    *refusal = path + (error == ELOOP || error == ENOTDIR
                           ? " is not a folder but a link or a file"
                           : std::string(" cannot be opened: ") + strerror(error));
    return false;
  }
  // The umask may have narrowed a folder made here; it gets exactly 0700.
  if (made) fchmod(fd.get().value, static_cast<mode_t>(kPrivateMode));
  struct stat info {};
  if (fstat(fd.get().value, &info) != 0 || !S_ISDIR(info.st_mode)) {
    *refusal = path + " is not a folder";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *refusal = path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *refusal = path + " is open to other users (mode " + mode + ")";
    return false;
  }
  return true;
}

}  // namespace

// Both folders may be asked for from any thread; the environment is read on
// every call (it must not be changed while another thread reads it).
std::string RuntimeDirectory(std::string* refusal) {
  std::string base = AbsoluteFromEnvironment("XDG_RUNTIME_DIR");
  if (base.empty()) {
    std::string path = "/tmp/" + std::string(kFolderName) + "-" + std::to_string(getuid());
    std::string why;
    if (!ClaimPrivateFolder(path, &why)) {
      if (refusal != nullptr) *refusal = why;
      return {};
    }
    return path;
  }
  std::string path = Join(base, kFolderName);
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
