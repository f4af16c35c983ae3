// Gives a test fresh runtime and settings folders, so nothing it does touches
// the user's own or another test's.
#pragma once

#include <string>

namespace zelvo::test {

class TestEnvironment {
 public:
  // Makes <tmp>/zelvo-test-XXXXXX with runtime/ and config/ inside, and
  // points XDG_RUNTIME_DIR and XDG_CONFIG_HOME at them.
  TestEnvironment();
  // Restores the two variables and removes the folder.
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  const std::string& Root() const { return root_; }
  std::string RuntimeDir() const { return root_ + "/runtime"; }
  std::string ConfigDir() const { return root_ + "/config"; }
  // The error trail's value file in the settings store.
  std::string TrailFile() const;
  // The error trail's stored value (value type, then data), wherever this
  // system's settings store keeps it; empty when there is none.
  std::string StoredTrail() const;

 private:
  std::string root_;
  std::string oldRuntime_, oldConfig_;
  bool hadRuntime_ = false, hadConfig_ = false;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

}  // namespace zelvo::test
