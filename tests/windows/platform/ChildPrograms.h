// Where the tests' child programs are: beside the test program itself
// (every program of the build goes to one folder).
#pragma once

#include <windows.h>

#include <string>

namespace zelvo::test {

inline std::string ProgramBesideThisOne(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, n);
  size_t slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + name;
}

}  // namespace zelvo::test
