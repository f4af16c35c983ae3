// What the harnesses share: a check that stops the run with the broken
// property named. Harnesses that touch the runtime or settings folders link
// PrivateFolders.cpp, so that none reads or writes the user's own.
#pragma once

#include <stdio.h>
#include <stdlib.h>

// A property of the parser that the input broke: libFuzzer keeps the input
// as a crash.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)
