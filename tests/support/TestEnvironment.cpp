#include "support/TestEnvironment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zelvo::test {

TestEnvironment::TestEnvironment() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  mkdir(RuntimeDir().c_str(), 0700);
  mkdir(ConfigDir().c_str(), 0700);
  if (const char* v = getenv("XDG_RUNTIME_DIR")) {
    hadRuntime_ = true;
    oldRuntime_ = v;
  }
  if (const char* v = getenv("XDG_CONFIG_HOME")) {
    hadConfig_ = true;
    oldConfig_ = v;
  }
  setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
  setenv("XDG_CONFIG_HOME", ConfigDir().c_str(), 1);
  // PipeWire clients look for their daemon here before XDG_RUNTIME_DIR: a
  // test reaches only a daemon it started in its own runtime folder.
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  unsetenv("PIPEWIRE_REMOTE");
}

TestEnvironment::~TestEnvironment() {
  if (hadRuntime_) {
    setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  if (hadConfig_) {
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string TestEnvironment::TrailFile() const {
  return ConfigDir() + "/zelvo-webcam/registry/HKEY_CURRENT_USER/Software/Zelvo/webcam/erd";
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zelvo::test
