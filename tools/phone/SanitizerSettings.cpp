// Settings the sanitizer runtimes read from the program itself, so every run
// of zelvo-phone under them gets them without options in the environment.

#if defined(__SANITIZE_THREAD__)
// libdbus (under libavahi-client) takes its connection and bus locks in one
// order when connecting and in the other when disconnecting; both happen on
// the simulator's main thread while Avahi's thread is stopped, so the cycle
// ThreadSanitizer sees cannot deadlock.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libdbus-1.so\n";
}
#endif
