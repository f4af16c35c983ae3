// Linked into the harnesses that reach the runtime or settings folders: before
// the first input, XDG_RUNTIME_DIR and XDG_CONFIG_HOME point at a fresh
// folder, removed when the run ends (a crashing run leaves it for a look).
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

std::string gRoot;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/zelvo-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  gRoot = name;
  setenv("XDG_RUNTIME_DIR", gRoot.c_str(), 1);
  setenv("XDG_CONFIG_HOME", gRoot.c_str(), 1);
  atexit([] { nftw(gRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); });
  return 0;
}
