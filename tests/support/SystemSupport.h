// What the test helpers need of the operating system, with one
// implementation per system (support/linux/, support/windows/), so that the
// tests themselves stay the same on both.
#pragma once

#include <string>

namespace zelvo::test {

// Sets or removes a variable of this process's environment.
void SetVariable(const std::string& name, const std::string& value);
void UnsetVariable(const std::string& name);

// The error trail's stored value as the settings store keeps it, the value
// type as a 32-bit little-endian number and then the data (REG_SZ: the 8-bit
// text and its terminating zero); empty when there is none. `trailFile` is
// where the file-backed store keeps it (TestEnvironment::TrailFile()).
std::string ReadStoredTrail(const std::string& trailFile);

// Removes the stored error trail where it outlives a test's folders (the
// registry): each test environment starts and ends without one.
void ForgetStoredTrail();

}  // namespace zelvo::test
