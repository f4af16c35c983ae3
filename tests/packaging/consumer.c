/* A program of someone else's that uses the installed engine: built against
 * the development package, it loads the library through its SONAME, builds
 * one engine and takes it down again. Prints "engine ok" on success. */
#include <stdio.h>
#include <zelvo/engine.h>

static void OnStatus(int32_t engine, int32_t code) {
  printf("status %d %d\n", (int)engine, (int)code);
}

int main(void) {
  EInitialize(1, OnStatus);
  EUninitialize(0);
  /* No engine is left: the call returns at once and does nothing. */
  EUninitialize(0);
  puts("engine ok");
  return 0;
}
