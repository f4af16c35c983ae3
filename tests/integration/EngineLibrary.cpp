/*
 * Resolves the engine library's exports, runs test bodies in forked children and fakes the adb
 * tool. A child's text comes back through a pipe and its fate through waitpid, and the parent
 * joins both into one string. The PATH change reaches only the calling process and children it
 * starts later.
 */
#include "EngineLibrary.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Clock.h"

namespace zelvo::test {

bool EngineLibrary::Load(std::string* error) {
  std::string path = std::string(ZELVO_BUILD_DIR) + "/lib/libengine.so";
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return false;
  }
  bool ok = true;
  // A miss doesn't stop the search, so the error names each missing export; the handle stays open
  // until Unload.
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (fn == nullptr) {
      ok = false;
      *error += std::string("missing ") + name + " ";
    }
  };
#define ZELVO_FIND(name) find(name, #name);
  ZELVO_CONTROL_EXPORTS(ZELVO_FIND)
#undef ZELVO_FIND
  return ok;
}

void EngineLibrary::Unload() {
  if (handle != nullptr) dlclose(handle);
  handle = nullptr;
}

std::string RunInChild(const std::function<void(FILE* out)>& body, int timeoutSeconds) {
  int fds[2];
  if (pipe(fds) != 0) return "child failed: pipe";
  // Otherwise the child would inherit pending stdio output and could print it twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    // Line buffering sends each finished line at once, so it outlives a crash.
    setvbuf(out, nullptr, _IOLBF, 0);
    body(out);
    fflush(out);
    _exit(0);
  }
  // If the parent kept this write end, read would never see end of file.
  close(fds[1]);
  std::string text;
  double deadline = platform::MonotonicSeconds() + timeoutSeconds;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    int left = static_cast<int>((deadline - platform::MonotonicSeconds()) * 1000);
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Must precede waitpid, which would block on a hung child.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut) return "child failed: timed out\n" + text;
  // The message carries the raw wait status: exit code 3 shows as 768, signal 9 as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: status " + std::to_string(status) + "\n" + text;
  }
  return text;
}

void UseQuietAdb(const std::string& folder) {
  std::string path = folder + "/adb";
  if (FILE* f = fopen(path.c_str(), "w")) {
    fputs("#!/bin/sh\nif [ \"$1\" = devices ]; then echo 'List of devices attached'; fi\nexit 0\n",
          f);
    fclose(f);
  }
  chmod(path.c_str(), 0755);
  const char* old = getenv("PATH");
  std::string value = folder + ":" + (old != nullptr ? old : "/usr/bin:/bin");
  setenv("PATH", value.c_str(), 1);
}

}  // namespace zelvo::test
