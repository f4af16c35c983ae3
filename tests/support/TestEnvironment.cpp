/*
 * Gives each environment object a new folder tree and points the process's variables at it until
 * the destructor puts the old values back. The variables belong to the whole process, so two
 * environments in one process must nest, not overlap. Children started in between inherit the
 * redirected folders.
 */
#include "support/TestEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include "support/SystemSupport.h"

namespace zelvo::test {

namespace {

namespace fs = std::filesystem;

// A folder of this user's alone (mode 0700).
void MakePrivateFolder(const fs::path& path) {
  fs::create_directory(path);
  // The mode create_directory gives depends on the umask; replacing it sets exactly 0700.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// <tmp>/zelvo-test-XXXXXX, a new folder (never one that existed).
std::string MakeRoot() {
  const fs::path tmp = fs::temp_directory_path();
  std::random_device random;
  const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "zelvo-test-";
    // sizeof counts the terminating zero too: 37 - 1 leaves the 36 usable characters.
    for (int i = 0; i < 6; ++i) name += kDigits[random() % (sizeof kDigits - 1)];
    std::error_code ec;
    // True only when this call made the folder. A name already taken gives false, and the next
    // attempt draws another.
    if (fs::create_directory(tmp / name, ec)) {
      fs::permissions(tmp / name, fs::perms::owner_all, fs::perm_options::replace);
      return (tmp / name).string();
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

}  // namespace

TestEnvironment::TestEnvironment() {
  root_ = MakeRoot();
  MakePrivateFolder(RuntimeDir());
  MakePrivateFolder(ConfigDir());
  // The flag tells an unset variable from one set to an empty text, so the destructor can restore
  // either state.
  if (const char* v = getenv("XDG_RUNTIME_DIR")) {
    hadRuntime_ = true;
    oldRuntime_ = v;
  }
  if (const char* v = getenv("XDG_CONFIG_HOME")) {
    hadConfig_ = true;
    oldConfig_ = v;
  }
  SetVariable("XDG_RUNTIME_DIR", RuntimeDir());
  SetVariable("XDG_CONFIG_HOME", ConfigDir());
  // PipeWire clients look for their daemon here before XDG_RUNTIME_DIR: a
  // test reaches only a daemon it started in its own runtime folder.
  UnsetVariable("PIPEWIRE_RUNTIME_DIR");
  UnsetVariable("PIPEWIRE_REMOTE");
  ForgetStoredTrail();
}

TestEnvironment::~TestEnvironment() {
  if (hadRuntime_) {
    SetVariable("XDG_RUNTIME_DIR", oldRuntime_);
  } else {
    UnsetVariable("XDG_RUNTIME_DIR");
  }
  if (hadConfig_) {
    SetVariable("XDG_CONFIG_HOME", oldConfig_);
  } else {
    UnsetVariable("XDG_CONFIG_HOME");
  }
  ForgetStoredTrail();
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(root_, ec);
}

std::string TestEnvironment::TrailFile() const {
  return ConfigDir() + "/zelvo-webcam/registry/HKEY_CURRENT_USER/Software/Zelvo/webcam/erd";
}

std::string TestEnvironment::StoredTrail() const {
  return ReadStoredTrail(TrailFile());
}

std::string ReadFileBytes(const std::string& path) {
  // Binary mode and the iterators keep zero bytes and line ends as stored, which the trail
  // comparisons need.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zelvo::test
