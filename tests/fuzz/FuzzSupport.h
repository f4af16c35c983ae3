// What the harnesses share: a check that stops the run with the broken
// property named, and private runtime and settings folders, so that no
// harness reads or writes the user's own.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// A property of the parser that the input broke: libFuzzer keeps the input
// as a crash.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

namespace zelvo::fuzz {

inline std::string& PrivateRoot() {
  static std::string root;
  return root;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// Points XDG_RUNTIME_DIR and XDG_CONFIG_HOME at a fresh folder, removed at exit.
// Call from LLVMFuzzerInitialize.
inline const std::string& UsePrivateFolders() {
  std::string& root = PrivateRoot();
  if (!root.empty()) return root;
  char name[] = "/tmp/zelvo-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  root = name;
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  atexit([] { nftw(PrivateRoot().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); });
  return root;
}

}  // namespace zelvo::fuzz
