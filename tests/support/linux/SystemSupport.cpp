#include "support/SystemSupport.h"

#include <cstdlib>

#include "support/TestEnvironment.h"

namespace zelvo::test {

void SetVariable(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetVariable(const std::string& name) {
  unsetenv(name.c_str());
}

std::string ReadStoredTrail(const std::string& trailFile) {
  return ReadFileBytes(trailFile);
}

// The store lives in the test's own settings folder, which goes with it.
void ForgetStoredTrail() {}

}  // namespace zelvo::test
